// The upload commands as the page calls them, on the real start-up, with a loopback peer standing
// in for both the backend and the object store.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "backend/api_client.h"
#include "backend/http/http.h"
#include "files/native_paths.h"
#include "hosted_app.h"
#include "https_peer.h"
#include "upload/direct_upload.h"
#include "upload/upload_flow.h"
#include "upload/upload_state.h"
#include "uri_component.h"
#include "url/url.h"
#include "wait_until.h"

namespace velmo::upload {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::Answer;
using testing::HttpsPeer;
using testing::PeerReply;

// One upload touches these three paths in this order: the presign call to the backend, the PUT to
// the store, the record call. The same peer serves all three, so the hits on each path show how
// far an upload got before it ended.
constexpr const char* kPresign = "/v1/assets/uploads/presign";
constexpr const char* kRecord = "/v1/assets/uploads/record";
constexpr const char* kStore = "/store/object-1";

// The seed is fixed, so equal sizes give equal bytes in each run and a failure can be repeated.
// The values cover the whole byte range, NUL and high bytes included, so a body handled as text or
// sent with its chunks out of order does not compare equal.
std::string pattern_bytes(std::size_t size) {
  std::mt19937 random(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

PeerReply json_reply(Json body, int status = 200) {
  return PeerReply{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

struct UploadCommands : ::testing::Test {
  // Runs before each test, and RefusalsPassThroughOrBecomeSyntheticAnswers calls it again for each
  // case to put the three default replies back. It must therefore stay fit to run more than once
  // on the same app and peer.
  void SetUp() override {
    backend::http::set_transport_overrides({testing::test_ca_pem(), {}});
    // Only the peer's origin is configured, which is why a test can use any other https host, such
    // as elsewhere.test, to get the "host not allowed" answers.
    ASSERT_TRUE(
        hosted.invoke("configure_api_origins", {{"origins", Json::array({peer.origin()})}}).ok());
    // The store's URL is on the peer and is really called. The asset URL is not fetched: the flow
    // hands it back to the backend as filePath in the record call.
    peer.reply(kPresign, json_reply({{"uploadUrl", peer.url(kStore)},
                                     {"assetUrl", "https://cdn.example/assets/a1"}}));
    peer.reply(kStore, PeerReply{});
    peer.reply(kRecord, json_reply({{"url", "https://cdn.example/read/a1"}}));
  }
  // The overrides are set through a free function and not through the fixture, so they would
  // outlast it and reach the next test in this process if they were not cleared here.
  void TearDown() override { backend::http::set_transport_overrides({}); }

  // A file of `bytes`, registered as chosen by the user.
  std::string chosen_file(const std::string& name, const std::string& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the path is registered and before an upload reads the file's size.
    const auto path = home.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    const std::filesystem::path paths[] = {path};
    files::register_chosen_paths(hosted.app(), paths);
    return path.string();
  }

  // Keys in `extra` replace the defaults, so {"bearer", nullptr} takes the token away again while
  // the other arguments stay. The slash after the origin is deliberate input: the calls must still
  // arrive at /v1/... and not at a path with two slashes.
  Json path_args(const std::string& path, Json extra = Json::object()) {
    Json args = {{"apiBase", peer.origin() + "/"}, {"bearer", "tok"}, {"path", path}};
    for (auto& [key, value] : extra.items()) args[key] = value;
    return args;
  }

  // Runs the command on its own thread so the test can act while the upload is held. The
  // destructor of a future from std::async waits for its thread, so a test that leaves early still
  // waits for the command, and the thread's use of `this` stays valid.
  std::future<Answer> start(std::string command, Json args) {
    return std::async(std::launch::async, [this, command = std::move(command), args] {
      return hosted.invoke(command, args, 20s);
    });
  }

  // The commands and the flows started by run_flow share this one state, so upload_slots counts
  // both and a test can check after either that the slots came back.
  UploadState& uploads() { return *hosted.app().state<UploadState>(); }

  // The flow as start_media_upload runs it, with limits a test may shorten.
  UploadContext flow_context(const backend::http::Client& api = backend::main_http_client()) {
    // Returns a value of its own, so a test can shorten api_deadline or transfer_head_timeout, or
    // add an origin, for one flow without changing what the commands use.
    auto& origins = *hosted.app().state<backend::ApiOrigins>();
    return UploadContext{api, object_store_http_client(), *backend::snapshot_api_origins(origins),
                         *backend::media_host_allow_list(origins)};
  }
  // Calls the flow directly instead of through a command, which is what lets a test pass its own
  // limits. File, id and context are copied into the thread, so the caller's locals may go away
  // before the flow ends; the origins belong to the app and are taken by reference.
  std::future<UploadOutcome> run_flow(UploadFile file, std::optional<std::string> id,
                                      UploadContext context) {
    auto& origins = *hosted.app().state<backend::ApiOrigins>();
    return std::async(std::launch::async, [this, &origins, file, id, context] {
      return run_media_upload(UploadRequest{file, id, origins, uploads(), peer.origin(), "tok", {}},
                              context);
    });
  }

  // Answers every bearer request of upload `id` on channel `channel_id`, after `before` ran.
  std::jthread answer_bearer_requests(const std::string& channel_id, std::string id,
                                      std::function<void()> before, std::atomic<int>& answered) {
    // The channel is taken before the thread starts, and so before the caller starts its upload,
    // so that the first request cannot be missed. `answered` is only referenced: it must outlive
    // the returned thread.
    auto events = hosted.channel(channel_id);
    return std::jthread([this, events, id, before, &answered](std::stop_token stop) {
      // Counts the messages already handled. Waiting for seen + 1 returns as soon as one more is
      // there, and the loop below then takes in however many arrived together, so none is handled
      // twice or skipped.
      std::size_t seen = 0;
      while (!stop.stop_requested()) {
        // The next message, or another look at the stop.
        if (!events->wait_for(seen + 1, 100ms)) continue;
        const std::vector<Json> messages = events->snapshot();
        for (; seen < messages.size(); ++seen) {
          if (messages[seen]["event"] != "needBearer") continue;
          // The upload is still waiting for its bearer here, so `before` runs after the upload
          // started and ahead of its first call. Only accepted bearers are counted: with two
          // requests accepted, `before` ran once and `answered` ends at 2.
          if (answered == 0) before();
          const Answer given =
              hosted.invoke("upload_provide_bearer", {{"uploadId", id}, {"bearer", "fresh"}});
          if (given.value == Json(true)) ++answered;
        }
      }
    });
  }

  // The order of these members matters: the home is built first and destroyed last, and the peer
  // goes first, so the app is still there while the peer shuts down and the files outlast both.
  testing::TempHome home;
  testing::HostedApp hosted;
  HttpsPeer peer;
};

TEST_F(UploadCommands, StreamUploadSendsThreeExchangesAndReportsInOrder) {
  // Two and a half MiB, 2621440 bytes, so the progress events must show two full steps of 1048576
  // and a shorter last one: 0, 1048576, 2097152, 2621440.
  const std::string bytes = pattern_bytes(2 * 1048576 + 524288);
  const std::string path = chosen_file("clip.mp4", bytes);

  // The page's side: every bearer request is answered with the next fresh bearer.
  auto events = hosted.channel("c1");
  // The flow asks for a bearer twice, before presign and before record, and the loop ends after
  // the second. Each answer has its own number, so the checks below can tell that presign used the
  // first and record the second, not one bearer kept for both.
  std::jthread page([this, events](std::stop_token stop) {
    std::size_t seen = 0;
    int answered = 0;
    while (!stop.stop_requested() && answered < 2) {
      // The next message, or another look at the stop.
      if (!events->wait_for(seen + 1, 100ms)) continue;
      const std::vector<Json> messages = events->snapshot();
      for (; seen < messages.size(); ++seen) {
        if (messages[seen]["event"] == "needBearer") {
          hosted.invoke("upload_provide_bearer",
                        {{"uploadId", "u-1"}, {"bearer", "fresh-" + std::to_string(++answered)}});
        }
      }
    }
  });

  // The arguments still carry the bearer "tok" from path_args. With an event channel the flow must
  // ask the page instead, so "tok" may not appear in either backend call.
  const Answer answer =
      hosted.invoke("upload_path_stream",
                    path_args(path, {{"uploadId", "u-1"}, {"onEvent", {{"__channel", "c1"}}}}));
  ASSERT_TRUE(answer.ok()) << answer.value.dump();
  // Compares the text and not the values, so the order of the keys is checked too. The body is
  // itself a JSON text, hence the escaped quotes inside it.
  EXPECT_EQ(answer.value.dump(),
            R"({"status":201,"body":"{\"url\":\"https://cdn.example/read/a1\"}","headers":{}})");

  const auto presign = peer.last_request(kPresign);
  ASSERT_TRUE(presign);
  EXPECT_EQ(presign->method, "POST");
  EXPECT_EQ(presign->body, R"({"contentType":"video/mp4","fileName":"clip.mp4","size":2621440})");
  EXPECT_EQ(presign->header("authorization"), "Bearer fresh-1");
  EXPECT_EQ(presign->header("content-type"), "application/json");
  EXPECT_TRUE(presign->header("x-velmo-client-surface"));
  EXPECT_TRUE(presign->header("x-velmo-client-version"));

  const auto put = peer.last_request(kStore);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->method, "PUT");
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(put->body == bytes);
  // The full list of header names is compared, not just the expected ones. An authorization or
  // x-velmo header on the PUT would carry the backend's credential or client details to the store,
  // and would fail here.
  std::vector<std::string> names;
  for (const auto& [name, value] : put->headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host"}));
  EXPECT_EQ(put->header("content-type"), "video/mp4");
  EXPECT_EQ(put->header("content-length"), "2621440");

  const auto record = peer.last_request(kRecord);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->body, R"({"contentType":"video/mp4","fileName":"clip.mp4",)"
                          R"("filePath":"https://cdn.example/assets/a1","size":2621440})");
  EXPECT_EQ(record->header("authorization"), "Bearer fresh-2");

  std::string order;
  {
    // The channel's messages are read directly here and not through snapshot(), so the lock must
    // be taken by hand against a thread that is still adding one.
    std::lock_guard lock(events->mutex);
    for (const auto& message : events->messages) order += message.dump() + "\n";
  }
  // One comparison fixes both content and order: a phase is announced before its bearer is asked
  // for, progress starts at 0 and ends at the total, and the record phase begins only after the
  // last progress event.
  EXPECT_EQ(order,
            "{\"event\":\"phase\",\"phase\":\"presign\"}\n"
            "{\"event\":\"needBearer\"}\n"
            "{\"event\":\"phase\",\"phase\":\"upload\"}\n"
            "{\"event\":\"progress\",\"sent\":0,\"total\":2621440}\n"
            "{\"event\":\"progress\",\"sent\":1048576,\"total\":2621440}\n"
            "{\"event\":\"progress\",\"sent\":2097152,\"total\":2621440}\n"
            "{\"event\":\"progress\",\"sent\":2621440,\"total\":2621440}\n"
            "{\"event\":\"phase\",\"phase\":\"record\"}\n"
            "{\"event\":\"needBearer\"}\n");
}

// A backend that reads a call on a kept-alive connection and closes it unanswered: the call is not
// sent again on a new connection, and the upload fails with the client's words.
TEST_F(UploadCommands, ACallTheBackendReadsAndDropsIsSentOnce) {
  // Four bytes: the hex escape stops at P, which is not a hex digit. The UploadFile sizes of 4 in
  // these tests are the length of this text and must change with it.
  const std::string path = chosen_file("a.png", "\x89PNG");
  // One answer fits every call: the presign's targets and the record's URL.
  const std::string body = Json{{"uploadUrl", peer.url(kStore)},
                                {"assetUrl", "https://cdn.example/assets/a1"},
                                {"url", "https://cdn.example/read/a1"}}
                               .dump();
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // The index counts the backend's calls from 0. To drop a presign on a connection that is already
  // in use, a first upload must run to its end with calls 0 and 1, so the second case needs two
  // uploads and drops call 2.
  const struct {
    const char* dropped_path;
    std::size_t dropped;  // the backend's calls: presign 0, record 1, the next upload's presign 2
    int uploads;
  } cases[] = {{kRecord, 1, 1}, {kPresign, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped_path);
    // The connection is kept open between answers, so the dropped call goes out on a reused
    // connection. That is the situation in which an HTTP client may be tempted to try again on a
    // new one.
    testing::RawHttpsPeer api(answer, testing::RawHttpsPeer::Then::keep_alive);
    api.hang_up_at(c.dropped);
    // Each case has its own origins, apart from the app's. Both are needed: the raw peer answers
    // the backend's calls, while the upload URL in its answer leads to the fixture's peer.
    backend::ApiOrigins origins{backend::default_client_context()};
    ASSERT_TRUE(backend::apply_api_origins(origins, {api.origin(), peer.origin()}, std::nullopt));
    std::vector<UploadOutcome> outcomes;
    for (int i = 0; i < c.uploads; ++i) {
      UploadFile file{"a.png", "image/png", PathSource{path, nullptr}, 4};
      outcomes.push_back(start_media_upload(UploadRequest{
          std::move(file), std::nullopt, origins, uploads(), api.origin(), "tok", {}}));
    }

    // Every upload but the last must succeed, or the drop hit a different call than the case
    // names. With one upload the loop does nothing.
    for (int i = 0; i + 1 < c.uploads; ++i) {
      ASSERT_TRUE(outcomes[i]) << outcomes[i].error();
      EXPECT_EQ(outcomes[i]->status, 201);
    }
    ASSERT_FALSE(outcomes.back()) << outcomes.back()->status << " " << outcomes.back()->body;
    EXPECT_EQ(outcomes.back().error(), "request to " + api.url(c.dropped_path) +
                                           " failed: the connection ended without an answer");
    const std::vector<std::string> seen = api.requests();
    // A resent call would be one request more. For the record case the peer must have seen exactly
    // 2 requests, for the presign case 3, and the last of them is the dropped one.
    ASSERT_EQ(seen.size(), c.dropped + 1);
    EXPECT_TRUE(seen.back().starts_with("POST " + std::string(c.dropped_path) + " "))
        << seen.back();
  }
}

TEST_F(UploadCommands, RefusalsPassThroughOrBecomeSyntheticAnswers) {
  const std::string path = chosen_file("a.png", "\x89PNG");
  // The same port and path as the allowed store, with only the scheme changed.
  const std::string http_store =
      "http://127.0.0.1:" + std::to_string(peer.port()) + std::string(kStore);
  // Answers with keys given twice, which a JSON value cannot hold.
  const auto text_reply = [](std::string body) {
    return PeerReply{.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  };
  // Left without its braces so that a case can append more keys, among them a second uploadUrl.
  const std::string presign_urls =
      R"("uploadUrl":")" + peer.url(kStore) + R"(","assetUrl":"https://cdn.example/assets/a1")";
  // A reply left empty keeps the default from SetUp, so a case states only the exchange that goes
  // wrong. `stored` tells whether the flow got past the presign: 0 means that no byte of the file
  // left, 1 that the PUT was made.
  struct Case {
    const char* name;
    std::optional<PeerReply> presign, store, record;
    std::variant<const char*, Json> expected;  // an error text or the answer
    int stored;                                // PUTs the store sees
  };
  // Three kinds of result. A refusal by the backend passes through with its status, body and
  // chosen headers, as with 401 and 409. A refusal by the store, or an answer that lacks what is
  // needed, becomes a 502 with its own text. An upload URL that is not permitted is an error
  // instead of an answer. A key given twice matters only where it is read: a doubled uploadUrl is
  // refused, a doubled key inside meta is not.
  const Case cases[] = {
      {"presign refused with its etag",
       PeerReply{.status = 401,
                 .headers = {{"Content-Type", "application/json"}, {"ETag", "\"e1\""}},
                 .body = R"({"error":"expired"})"},
       {},
       {},
       Json{{"status", 401},
            {"body", R"({"error":"expired"})"},
            {"headers", {{"content-type", "application/json"}, {"etag", "\"e1\""}}}},
       0},
      {"presign not JSON",
       PeerReply{.body = "upload here"},
       {},
       {},
       Json{{"status", 502},
            {"body", R"({"error":"Upload authorization was incomplete"})"},
            {"headers", Json::object()}},
       0},
      {"presign uploadUrl a number",
       json_reply({{"uploadUrl", 5}, {"assetUrl", "x"}}),
       {},
       {},
       Json{{"status", 502},
            {"body", R"({"error":"Upload authorization was incomplete"})"},
            {"headers", Json::object()}},
       0},
      {"presign with a key twice in what is not read",
       text_reply("{" + presign_urls + R"(,"meta":{"a":1,"a":2}})"),
       {},
       {},
       Json{{"status", 201},
            {"body", R"({"url":"https://cdn.example/read/a1"})"},
            {"headers", Json::object()}},
       1},
      {"presign uploadUrl twice",
       text_reply("{" + presign_urls + R"(,"uploadUrl":"https://elsewhere.test/o"})"),
       {},
       {},
       Json{{"status", 502},
            {"body", R"({"error":"Upload authorization was incomplete"})"},
            {"headers", Json::object()}},
       0},
      {"upload URL over http",
       json_reply({{"uploadUrl", http_store}, {"assetUrl", "x"}}),
       {},
       {},
       "not_https: only https URLs are allowed",
       0},
      {"upload URL on a foreign host",
       json_reply({{"uploadUrl", "https://elsewhere.test/o"}, {"assetUrl", "x"}}),
       {},
       {},
       "host_not_allowed: host not allowed",
       0},
      {"store refuses",
       {},
       PeerReply{.status = 403},
       {},
       Json{{"status", 502},
            {"body", R"({"error":"Upload failed: HTTP 403"})"},
            {"headers", Json::object()}},
       1},
      {"store answers 300",
       {},
       PeerReply{.status = 300},
       {},
       Json{{"status", 502},
            {"body", R"({"error":"Upload failed: HTTP 300"})"},
            {"headers", Json::object()}},
       1},
      {"store redirects, never followed",
       {},
       PeerReply{.status = 303, .headers = {{"Location", peer.url("/moved")}}},
       {},
       Json{{"status", 502},
            {"body", R"({"error":"Upload failed: HTTP 303"})"},
            {"headers", Json::object()}},
       1},
      {"store answers 204",
       {},
       PeerReply{.status = 204},
       {},
       Json{{"status", 201},
            {"body", R"({"url":"https://cdn.example/read/a1"})"},
            {"headers", Json::object()}},
       1},
      {"record without url",
       {},
       {},
       json_reply({{"url", nullptr}, {"id", 3}}),
       Json{{"status", 502},
            {"body", R"({"error":"Upload returned no URL"})"},
            {"headers", Json::object()}},
       1},
      {"record with readUrl only",
       {},
       {},
       json_reply({{"url", nullptr}, {"readUrl", "r"}}),
       Json{{"status", 201}, {"body", R"({"url":"r"})"}, {"headers", Json::object()}},
       1},
      {"record with a key twice in what is not read",
       {},
       {},
       text_reply(R"({"url":"https://cdn.example/read/a1","id":{"a":1,"a":2}})"),
       Json{{"status", 201},
            {"body", R"({"url":"https://cdn.example/read/a1"})"},
            {"headers", Json::object()}},
       1},
      {"record url twice",
       {},
       {},
       text_reply(R"({"url":"r","url":"s"})"),
       Json{{"status", 502},
            {"body", R"({"error":"Upload returned no URL"})"},
            {"headers", Json::object()}},
       1},
      {"record refused",
       {},
       {},
       json_reply({{"error", "quota"}}, 409),
       Json{{"status", 409},
            {"body", R"({"error":"quota"})"},
            {"headers", {{"content-type", "application/json"}}}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The replies of the previous case would otherwise stay in the peer, and its refused presign,
    // for example, would end this case too.
    SetUp();
    if (c.presign) peer.reply(kPresign, *c.presign);
    if (c.store) peer.reply(kStore, *c.store);
    if (c.record) peer.reply(kRecord, *c.record);
    // The peer counts over the whole test, so a case is judged by the difference.
    const int stored_before = peer.hits(kStore);
    const Answer answer = hosted.invoke("upload_path", path_args(path));
    // The kind of the expected value also picks the channel: a text must arrive as a command
    // error, an answer object as a success of the command, even when its status is 502.
    if (const auto* text = std::get_if<const char*>(&c.expected)) {
      EXPECT_TRUE(answer.err());
      EXPECT_EQ(answer.value, Json(*text));
    } else {
      EXPECT_TRUE(answer.ok());
      EXPECT_EQ(answer.value, std::get<Json>(c.expected));
    }
    EXPECT_EQ(peer.hits(kStore) - stored_before, c.stored);
  }
  // Checked once after the loop, as the peer's count covers all cases: the 303 was reported and
  // its Location was not called.
  EXPECT_EQ(peer.hits("/moved"), 0);
}

TEST_F(UploadCommands, ThreeUploadsRunWhileLaterOnesWaitInOrder) {
  const std::string path = chosen_file("held.bin", pattern_bytes(300000));
  // The PUT gets no answer until the client hangs up, so each upload keeps its slot for as long as
  // the test wants and ends only when it is cancelled.
  peer.reply(kStore, PeerReply{.hold_until_hangup = true});
  std::vector<std::future<Answer>> running;
  for (int i = 1; i <= 3; ++i) {
    running.push_back(
        start("upload_path", path_args(path, {{"uploadId", "s" + std::to_string(i)}})));
  }
  // All three PUTs must be out before more uploads start. Otherwise a later upload could take one
  // of the slots, and the counts below would be wrong.
  ASSERT_TRUE(peer.wait_for_hits(kStore, 3, 10s));
  auto fourth = start("upload_path", path_args(path, {{"uploadId", "s4"}}));
  auto fifth = start("upload_path", path_args(path, {{"uploadId", "s5"}}));
  const auto waiting = [&](std::size_t n) {
    return testing::wait_until([&] { return uploads().upload_slots->waiting() == n; }, 30s);
  };
  ASSERT_TRUE(waiting(2));
  // Still three: an upload waits for its slot before it asks for an upload URL, so a URL is not
  // requested long before it can be used.
  EXPECT_EQ(peer.hits(kPresign), 3);

  // A waiter that is cancelled leaves without a permit.
  EXPECT_EQ(hosted.invoke("upload_cancel", {{"uploadId", "s4"}}).value, Json(true));
  const Answer cancelled_waiter = fourth.get();
  EXPECT_EQ(cancelled_waiter.value, Json("cancelled: Upload cancelled"));
  EXPECT_TRUE(waiting(1));

  // A cancel during a held PUT ends it and hangs up on the store; the fifth takes the slot.
  EXPECT_EQ(hosted.invoke("upload_cancel", {{"uploadId", "s1"}}).value, Json(true));
  ASSERT_EQ(running[0].wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running[0].get().value, Json("cancelled: Upload cancelled"));
  EXPECT_TRUE(peer.wait_for_hangups(kStore, 1, 10s));
  // The fourth PUT can only be the fifth upload's. The presign count of 4 then shows that s4,
  // cancelled while it waited, made no call at all.
  ASSERT_TRUE(peer.wait_for_hits(kStore, 4, 10s));
  EXPECT_EQ(peer.hits(kPresign), 4);
  EXPECT_EQ(uploads().upload_slots->available(), 0u);
  EXPECT_EQ(uploads().upload_slots->waiting(), 0u);

  for (const char* id : {"s2", "s3", "s5"}) {
    EXPECT_EQ(hosted.invoke("upload_cancel", {{"uploadId", id}}).value, Json(true));
  }
  EXPECT_EQ(running[1].get().value, Json("cancelled: Upload cancelled"));
  EXPECT_EQ(running[2].get().value, Json("cancelled: Upload cancelled"));
  EXPECT_EQ(fifth.get().value, Json("cancelled: Upload cancelled"));
  // Checked after each future has answered: an upload must give its slot back before its answer is
  // out, without a further wait here.
  EXPECT_EQ(uploads().upload_slots->available(), 3u);
  // Four hang-ups for s1, s2, s3 and s5. A connection left open after a cancel would be missing
  // from the count.
  EXPECT_TRUE(peer.wait_for_hangups(kStore, 4, 10s));
}

TEST_F(UploadCommands, TheRecordCallIsNotCancelledButHasADeadline) {
  const std::string path = chosen_file("r.png", "\x89PNG");
  // The deadline applies to both backend calls of the flow. The context is local to this lambda,
  // which is fine because run_flow copies it into its thread.
  const auto run = [&](const char* id, std::chrono::milliseconds deadline) {
    UploadContext context = flow_context();
    context.api_deadline = deadline;
    return run_flow(UploadFile{"r.png", "image/png", PathSource{path, nullptr}, 4}, id, context);
  };

  // A cancel while the record call is out does not stop the upload.
  peer.reply(kRecord, PeerReply{.headers = {{"Content-Type", "application/json"}},
                                .body = R"({"url":"u"})",
                                .delay_head = 500ms});
  // With two minutes of deadline and an answer that takes 500 ms, only the cancel could end this
  // upload early. Waiting for the record hit makes sure that the cancel arrives while that call is
  // out.
  auto recorded = run("late-cancel", 2min);
  ASSERT_TRUE(peer.wait_for_hits(kRecord, 1, 60s));
  // The cancel is still accepted, since the upload is registered until it ends, but the file is
  // already stored at this point and the upload finishes with 201.
  EXPECT_TRUE(hosted.invoke("upload_cancel", {{"uploadId", "late-cancel"}}).value.get<bool>());
  const auto answer = recorded.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);

  // A backend that never answers the record call fails the upload and frees its slot. The
  // deadline is the presign's too, which must finish within it on a loaded machine.
  peer.reply(kRecord, PeerReply{.stall_head = true});
  const auto stalled = run("stalled", 10s).get();
  EXPECT_EQ(stalled.error(), "Could not upload the file");
  // One record call from each upload. It proves that the stalled upload failed in its record call
  // and did not run out of time in the presign, which would give the same text.
  EXPECT_EQ(peer.hits(kRecord), 2) << "the upload failed before its record call";
  EXPECT_EQ(uploads().upload_slots->available(), 3u);
}

// Anonymous uploads cannot be cancelled: only the presign's deadline gives their slots back.
TEST_F(UploadCommands, StalledPresignsEndByTheirDeadlineAndAFourthUploadThenRuns) {
  const std::string path = chosen_file("p.png", "\x89PNG");
  const UploadFile file{"p.png", "image/png", PathSource{path, nullptr}, 4};
  peer.reply(kPresign, PeerReply{.hold_until_hangup = true});
  // The held presigns must still reach the peer within their deadline on a loaded machine.
  UploadContext context = flow_context();
  context.api_deadline = 10s;
  std::vector<std::future<UploadOutcome>> stalled;
  for (int i = 0; i < 3; ++i) stalled.push_back(run_flow(file, std::nullopt, context));
  // All three must have been taken up with the held reply before it is replaced below; a presign
  // that arrived later would be answered and would not stall.
  ASSERT_TRUE(peer.wait_for_hits(kPresign, 3, 10s));
  // Later presign calls are answered; the three already out stay held.
  peer.reply(kPresign, json_reply({{"uploadUrl", peer.url(kStore)},
                                   {"assetUrl", "https://cdn.example/assets/a1"}}));
  // Starts while the three slots are taken, so it can go on only once a stalled presign has
  // reached its deadline and freed one.
  auto fourth = run_flow(file, std::nullopt, flow_context());
  for (auto& outcome : stalled) {
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready)
        << "a stalled presign held its slot past its deadline";
    EXPECT_EQ(outcome.get(), std::unexpected(std::string("Could not upload the file")));
  }
  EXPECT_TRUE(peer.wait_for_hangups(kPresign, 3, 10s));
  ASSERT_EQ(fourth.wait_for(30s), std::future_status::ready) << "the fourth upload never ran";
  const auto ran = fourth.get();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status, 201);
  // One PUT, from the fourth upload: a presign that timed out must not lead to a transfer.
  EXPECT_EQ(peer.hits(kStore), 1);
  EXPECT_EQ(uploads().upload_slots->available(), 3u);
}

TEST_F(UploadCommands, AStoreThatNeverAnswersFailsTheUploadByTheHeadLimit) {
  const std::string path = chosen_file("s.bin", pattern_bytes(300000));
  peer.reply(kStore, PeerReply{.hold_until_hangup = true});
  UploadContext context = flow_context();
  // Only the wait for the store's answer is shortened. The peer takes the PUT and stays silent, so
  // this limit is what ends the transfer, and no record call may follow.
  context.transfer_head_timeout = 500ms;
  auto outcome =
      run_flow(UploadFile{"s.bin", "application/octet-stream", PathSource{path, nullptr}, 300000},
               std::nullopt, context);
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready)
      << "the PUT waited for an answer past its head limit";
  EXPECT_EQ(outcome.get(), std::unexpected(std::string("Could not upload the file")));
  EXPECT_TRUE(peer.wait_for_hangups(kStore, 1, 10s));
  EXPECT_EQ(peer.hits(kRecord), 0);
  EXPECT_EQ(uploads().upload_slots->available(), 3u);
}

// A body of `chunks` × 64 KiB that takes `pause` before each chunk.
backend::http::BodySource slow_body(int chunks, std::chrono::milliseconds pause) {
  constexpr std::size_t kChunk = 65536;
  // The counters are shared because the reader captures by value: it could not change plain
  // copies, and copies of the source would each count for themselves. The cast comes before the
  // multiplication so that the length is computed in 64 bits.
  auto left = std::make_shared<std::uint64_t>(std::uint64_t{kChunk} * chunks);
  auto in_chunk = std::make_shared<std::size_t>(0);
  return {*left, [=](std::span<char> out) -> std::expected<std::size_t, std::string> {
            // A count of 0 marks the end of the body. The bytes handed out before it add up to
            // exactly the announced length.
            if (*left == 0) return 0;
            // The pause belongs to a chunk and not to a call, since the client decides how much it
            // reads at once. With reads of 16384 bytes, four calls make up one chunk and only the
            // first of them sleeps.
            if (*in_chunk == 0) std::this_thread::sleep_for(pause);  // a slow sender's pace
            // The last term stops a read at the end of the chunk, so the next chunk starts with a
            // call of its own and gets its pause. After 65000 bytes of a chunk, for example, at
            // most 536 are given and in_chunk goes back to 0.
            const std::size_t n =
                std::min({out.size(), static_cast<std::size_t>(*left), kChunk - *in_chunk});
            std::fill_n(out.data(), n, 'b');
            *left -= n;
            *in_chunk = (*in_chunk + n) % kChunk;
            return n;
          }};
}

// The head limit counts once the body is sent; while it is sent, a pause counts.
TEST_F(UploadCommands, TheTransferLimitsLetASlowBodyFinishButNotAStalledOne) {
  using backend::http::Request;
  // Builds the PUT without the flow, so the client's two limits can be tested alone. The length
  // header is taken from the source, and with only_given_headers set it has to be given here. The
  // URL must parse, as the result is used unchecked.
  const auto put = [](std::string url, backend::http::BodySource body) {
    Request request("PUT", *url::parse(url));
    request.headers = {{"Content-Length", std::to_string(body.length)}};
    request.body = std::move(body);
    request.only_given_headers = true;
    request.head_timeout = 2s;
    request.idle_timeout = 60s;
    return request;
  };
  // Ten pauses of 300 ms: well past the head limit from the start, which then leaves the peer's
  // answer time enough on a loaded machine.
  auto slow = object_store_http_client().send(put(peer.url(kStore), slow_body(10, 300ms)));
  ASSERT_TRUE(slow) << slow.error().describe();
  EXPECT_EQ(slow->status(), 200);
  EXPECT_EQ(peer.last_request(kStore)->body.size(), 655360u);

  // A peer that takes the connection but never reads: the body stops moving once the buffers
  // between are full.
  testing::SilentListener deaf;
  Request stuck = put("http://127.0.0.1:" + std::to_string(deaf.port()) + "/o",
                      slow_body(1024, 0ms));  // 64 MiB
  // The limits swap roles: the head limit is far out of reach, so only the idle limit of 300 ms
  // can end this request in time.
  stuck.idle_timeout = 300ms;
  stuck.head_timeout = 10min;
  // A way out for the test itself. If the idle limit failed to act, leaving the test would wait
  // for the sending thread in the future's destructor and hang.
  std::stop_source give_up;
  auto sent = std::async(std::launch::async, [&] {
    return object_store_http_client().send(std::move(stuck), give_up.get_token());
  });
  // The result is stored before the stop is requested. Asked afterwards, the question could no
  // longer tell a transfer that timed out from one that was stopped.
  const bool ended = sent.wait_for(60s) == std::future_status::ready;
  give_up.request_stop();
  ASSERT_TRUE(ended) << "a body that stopped moving held the transfer";
  const auto failed = sent.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, backend::http::ErrorKind::timeout);
  EXPECT_NE(failed.error().describe().find("did not move for 300 ms"), std::string::npos)
      << failed.error().describe();
}

// Only the call's own deadline is the upload's failure; the client's connect time-out keeps its
// words.
TEST_F(UploadCommands, OnlyTheDeadlineOfAnApiCallFailsTheUploadAsSuch) {
  testing::SilentListener silent;
  const std::string silent_origin = "https://127.0.0.1:" + std::to_string(silent.port());
  backend::http::ClientOptions quick = backend::api_client_options();
  // The listener speaks no TLS, so an https call to it cannot finish connecting. This limit then
  // acts long before the case's deadline of 2 minutes.
  quick.connect_timeout = 300ms;
  const backend::http::Client api(quick);
  UploadContext context = flow_context(api);
  // The silent origin is allowed in this context only, so the calls get past the origin check and
  // fail at the connection, which is what is tested here.
  context.origins.origins.push_back(silent_origin);
  peer.reply("/held", PeerReply{.hold_until_hangup = true});

  // Both cases end by a time limit, but only the deadline may set timed_out. The flow relies on
  // that difference to choose between its own text and the client's.
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds deadline;
    bool timed_out;
  };
  const Case cases[] = {
      {"connect time-out within the deadline", silent_origin + std::string(kRecord), 2min, false},
      {"answer held past the deadline", peer.url("/held"), 500ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer =
        post_api_json(api, context.origins, c.url, "tok", Json::object(), {}, c.deadline);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().timed_out, c.timed_out) << answer.error().text;
  }

  // Through the flow: the presign's connect time-out answers the client's own text.
  const std::string path = chosen_file("c.png", "\x89PNG");
  auto& origins = *hosted.app().state<backend::ApiOrigins>();
  // The presign goes to the silent origin, so the flow ends at its first call. The error must name
  // that origin: the general upload text would hide that the backend could not be reached.
  const auto outcome =
      run_media_upload(UploadRequest{UploadFile{"c.png", "image/png", PathSource{path, nullptr}, 4},
                                     std::nullopt,
                                     origins,
                                     uploads(),
                                     silent_origin,
                                     "tok",
                                     {}},
                       context);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error(), "Could not upload the file");
  EXPECT_NE(outcome.error().find(silent_origin), std::string::npos) << outcome.error();
}

TEST_F(UploadCommands, PathUploadsTestTheFileBeforeTheFlowTestsTheCredential) {
  const std::string path = chosen_file("four.png", "\x89PNG");
  const std::string other = (home.path() / "other.png").string();
  // This file exists and can be read but was not registered, so its refusal comes from the missing
  // choice and not from a missing file.
  std::ofstream(other) << "x";
  struct Case {
    const char* name;
    Json args;
    const char* error;
  };
  // The NUL case needs the explicit length of 5, since a plain C string would end at the NUL and
  // add nothing. The /./ case reaches the credential error, which shows that another spelling of a
  // chosen path passes the file test. A blank bearer does not fall back to the key, and a maxBytes
  // of 0 is a real limit and not "no limit".
  const Case cases[] = {
      {"never chosen", path_args(other),
       "not_registered: that file was not chosen in this session"},
      {"a chosen path with a NUL and more", path_args(path + std::string("\0.exe", 5)),
       "not_registered: that file was not chosen in this session"},
      {"another form of a chosen path",
       path_args(home.path().string() + "/./four.png", {{"bearer", nullptr}}),
       "No credential configured"},
      {"blank bearer wins over the key", path_args(path, {{"bearer", ""}, {"apiKey", "k"}}),
       "No credential configured"},
      {"over maxBytes", path_args(path, {{"maxBytes", 3}}), "Choose a file smaller than 3 bytes"},
      {"maxBytes zero", path_args(path, {{"maxBytes", 0}}), "Choose a file smaller than 0 bytes"},
      {"foreign API base", path_args(path, {{"apiBase", "https://elsewhere.test"}}),
       "host not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hosted.invoke("upload_path", c.args).value, Json(c.error));
  }
  // None of the cases may reach the backend or keep a slot.
  EXPECT_EQ(peer.hits(kPresign), 0);
  EXPECT_EQ(uploads().upload_slots->available(), 3u);
}

TEST_F(UploadCommands, EarlyCancelStopsTheUploadThatRegistersWithThatId) {
  const std::string path = chosen_file("e.png", "\x89PNG");
  // No upload has this id yet, so the answer is false, but the cancel is remembered. The second
  // one is there to show that repeated cancels do not carry over to later uploads with the same
  // id.
  EXPECT_EQ(hosted.invoke("upload_cancel", {{"uploadId", "e1"}}).value, Json(false));
  EXPECT_EQ(hosted.invoke("upload_cancel", {{"uploadId", "e1"}}).value, Json(false));
  const Answer first = hosted.invoke("upload_path", path_args(path, {{"uploadId", "e1"}}));
  EXPECT_EQ(first.value, Json("cancelled: Upload cancelled"));
  EXPECT_EQ(peer.hits(kPresign), 0);
  // Both queued copies were used up by that one registration.
  const Answer second = hosted.invoke("upload_path", path_args(path, {{"uploadId", "e1"}}));
  EXPECT_EQ(second.value["status"], 201);
}

TEST_F(UploadCommands, PickedFileUploadsAskForACredentialBeforeTheDialog) {
  // A bearer of only white space counts as given but empty: the key beside it is not used, and the
  // user is not made to choose a file for an upload that cannot run.
  const Json blank = {{"apiBase", peer.origin()}, {"bearer", " \t"}, {"apiKey", "key"}};
  EXPECT_EQ(hosted.invoke("upload_media_file", blank).value, Json("No credential configured"));
  EXPECT_TRUE(hosted.host().log().calls_of("dialog").empty());

  const Json given = {{"apiBase", peer.origin()}, {"apiKey", "key"}};
  // No answer is queued for the dialog, which stands for a user who closes it. That is a success
  // with a null value, not an error, and no upload starts.
  const Answer cancelled = hosted.invoke("upload_media_file", given);
  EXPECT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled.value, Json());
  EXPECT_EQ(hosted.host().log().calls_of("dialog").size(), 1u);

  // The extension is in capitals on purpose: the type must still come out as image/jpeg, while the
  // name goes to the backend as it was written.
  const auto picked = home.path() / "picked.JPG";
  std::ofstream(picked, std::ios::binary) << "\xff\xd8\xff";
  hosted.host().dialogs().queue_answer(picked.string());
  const Answer uploaded = hosted.invoke("upload_media_file", given);
  EXPECT_EQ(uploaded.value["status"], 201);
  EXPECT_EQ(peer.last_request(kPresign)->body,
            R"({"contentType":"image/jpeg","fileName":"picked.JPG","size":3})");
  EXPECT_EQ(peer.last_request(kPresign)->header("authorization"), "Bearer key");
}

// While the upload waits before its presign call, the picked path is made to name something else;
// what goes to the store is still the file that was picked.
TEST_F(UploadCommands, APickedFileSwappedBeforeThePresignIsStillWhatIsSent) {
  const std::string picked_bytes = pattern_bytes(400000);
  // The same length as the picked file, so neither the size in the presign nor the content length
  // could reveal a swap. Only the bytes can.
  const std::string secret_bytes(400000, 's');
  const auto secret = home.path() / "secret.txt";
  std::ofstream(secret, std::ios::binary) << secret_bytes;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> swap;
  };
  // The link would send the private file's bytes if the path were opened again. Opening a FIFO for
  // reading normally blocks until somebody writes, so a second open there would show as an upload
  // that hangs.
  const Case cases[] = {
      {"a link to a private file",
       [&](const std::filesystem::path& p) { std::filesystem::create_symlink(secret, p); }},
      {"a FIFO nobody writes to",
       [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id also names the channel, so a new one for each case keeps the thread from reading the
    // events of the case before.
    const std::string id = "swap-" + std::to_string(++n);
    const auto picked = home.path() / (id + ".png");
    std::ofstream(picked, std::ios::binary) << picked_bytes;
    hosted.host().dialogs().queue_answer(picked.string());
    // Declared before `page`, so that it is still there when the thread is joined, even if an
    // assertion ends the test early.
    std::atomic<int> answered{0};
    auto page = answer_bearer_requests(
        id, id,
        [&] {
          // The name has to be free first: neither a symlink nor a FIFO can be created over an
          // existing file.
          std::filesystem::remove(picked);
          c.swap(picked);
        },
        answered);
    const Answer answer = hosted.invoke("upload_media_file_stream",
                                        {{"apiBase", peer.origin()},
                                         {"apiKey", "k"},
                                         {"uploadId", id},
                                         {"onEvent", {{"__channel", id}}}},
                                        30s);
    // The upload may answer before the page's thread counted its last hand-over.
    page.request_stop();
    page.join();
    // Two hand-overs, for presign and record. As the swap runs ahead of the first, this also
    // proves that the swap took place before the presign went out.
    EXPECT_EQ(answered, 2) << "the path was not swapped while the upload waited";
    ASSERT_TRUE(answer.ok()) << answer.value.dump();
    EXPECT_EQ(answer.value["status"], 201);
    const auto put = peer.last_request(kStore);
    ASSERT_TRUE(put);
    EXPECT_TRUE(put->body == picked_bytes) << "another file's bytes went out";
    EXPECT_EQ(uploads().upload_slots->available(), 3u);
  }
}

// The conversion keeps the bit pattern, also where char is signed: the byte \x89 becomes 137, the
// value that the legacy form below gives as a number.
std::vector<std::uint8_t> as_bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST_F(UploadCommands, RawAndLegacyBytesReachTheStoreIntact) {
  // In the raw form the request body is nothing but the file, so the arguments travel in one
  // header. They are percent-encoded because JSON text may hold characters that a header value
  // cannot carry.
  const auto header = [&](Json meta) {
    return std::vector<std::pair<std::string, std::string>>{
        {"X-Velmo-Upload", testing::encode_uri_component(meta.dump())}};
  };
  const Json meta = {{"apiBase", peer.origin()},
                     {"bearer", "tok"},
                     {"fileName", "edit.png"},
                     {"contentType", "image/png"}};
  const std::string png = "\x89PNG";
  // Exactly 10 × 1048576 bytes. This size must still pass, so the default limit includes its own
  // value.
  const std::string large = pattern_bytes(10485760);
  for (const std::string* body : {&png, &large}) {
    SCOPED_TRACE(body->size());
    const Answer answer = hosted.invoke_raw("upload_bytes", as_bytes(*body), header(meta), 30s);
    ASSERT_TRUE(answer.ok()) << answer.value.dump();
    EXPECT_EQ(answer.value["status"], 201);
    const auto put = peer.last_request(kStore);
    EXPECT_EQ(put->header("content-type"), "image/png");
    EXPECT_TRUE(put->body == *body);
    EXPECT_EQ(peer.last_request(kPresign)->body,
              R"({"contentType":"image/png","fileName":"edit.png","size":)" +
                  std::to_string(body->size()) + "}");
  }

  Json legacy = meta;
  // The older form lists the bytes as numbers inside the JSON. These four are the same bytes as
  // `png`, so both forms can be compared with one string.
  legacy["bytes"] = {137, 80, 78, 71};
  const Answer old_form = hosted.invoke("upload_bytes", legacy);
  EXPECT_EQ(old_form.value["status"], 201);
  EXPECT_EQ(peer.last_request(kStore)->body, png);
  // The same body as its text, as the desktop host hands it over.
  const Answer old_text = hosted.invoke_text("upload_bytes", legacy.dump());
  EXPECT_EQ(old_text.value["status"], 201);
  EXPECT_EQ(peer.last_request(kStore)->body, png);
  // Two raw uploads and two legacy ones. The refused cases below must leave the count at 4.
  EXPECT_EQ(peer.hits(kStore), 4);

  // Refused before the flow, or by the flow before anything is sent.
  struct Case {
    const char* name;
    Json meta;
    std::string body;
    const char* error;
  };
  Json injected = meta;
  // The line break would end the content-type header and start another one. The upload has to be
  // refused as a whole, not sent with the type cut short.
  injected["contentType"] = "image/png\r\nX-Evil: 1";
  Json limited = meta;
  limited["maxBytes"] = 3000000;
  Json anonymous = meta;
  anonymous.erase("bearer");
  // An empty body gets the same text as one that is too large. The limited case is one byte over
  // its limit, 3000001 against 3000000, and its message names the limit that was given instead of
  // the default.
  const Case cases[] = {
      {"empty body", meta, "", "Choose an image smaller than 10 MB"},
      {"over maxBytes", limited, std::string(3000001, 'x'),
       "Choose an image smaller than 3000000 bytes"},
      {"type that would add a header", injected, png, "Could not upload the file"},
      {"no credential", anonymous, png, "No credential configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = hosted.invoke_raw("upload_bytes", as_bytes(c.body), header(c.meta));
    EXPECT_EQ(answer.value, Json(c.error));
  }
  EXPECT_EQ(peer.hits(kStore), 4);
  Json foreign_base = meta;
  foreign_base["apiBase"] = "https://elsewhere.test";
  EXPECT_EQ(hosted.invoke_raw("upload_bytes", as_bytes(png), header(foreign_base)).value,
            Json("host not allowed"));
  // Without the header there are no arguments at all, so the command is refused as a bad call
  // before any check of host or credential.
  EXPECT_EQ(hosted.invoke_raw("upload_bytes", as_bytes(png)).value,
            Json("invalid_argument: upload_bytes needs x-velmo-upload"));
}

TEST_F(UploadCommands, DirectUploadPostsOneMultipartPartAndAnswersThePeer) {
  // An error status on purpose: a direct upload gives the peer's answer back as it is, so 413 must
  // arrive as a successful command with the peer's own body and not as one of the flow's texts.
  peer.reply("/v1/files", PeerReply{.status = 413,
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = R"({"error":"too big"})"});
  const std::string url = peer.url("/v1/files");
  const auto dialogs = [&] { return hosted.host().log().calls_of("dialog").size(); };

  // Answered before any dialog.
  EXPECT_EQ(hosted.invoke("upload_file", {{"url", url}}).value, Json("No credential configured"));
  EXPECT_EQ(hosted.invoke("upload_file", {{"url", url}, {"bearer", " "}, {"apiKey", "k"}}).value,
            Json("No credential configured"));
  EXPECT_EQ(
      hosted.invoke("upload_file", {{"url", "https://elsewhere.test/v1/files"}, {"apiKey", "k"}})
          .value,
      Json("host not allowed"));
  EXPECT_EQ(dialogs(), 0u);
  // The credential and the host are in order this time, so the dialog opens. With no answer queued
  // it is cancelled, and the command returns null.
  EXPECT_EQ(hosted.invoke("upload_file", {{"url", url}, {"apiKey", "k"}}).value, Json());
  EXPECT_EQ(dialogs(), 1u);

  const std::string content = pattern_bytes(600000);
  struct Case {
    const char* name;
    const char* type;
  };
  // The first name has quotes, which must not break the part's header, and capitals in its
  // extension. The second has no extension, so its type falls back to application/octet-stream.
  for (const Case c :
       {Case{"photo \"1\".JPG", "image/jpeg"}, Case{"notes", "application/octet-stream"}}) {
    SCOPED_TRACE(c.name);
    const auto picked = home.path() / c.name;
    std::ofstream(picked, std::ios::binary) << content;
    hosted.host().dialogs().queue_answer(picked.string());
    const Answer answer = hosted.invoke("upload_file", {{"url", url}, {"apiKey", "k"}});
    ASSERT_TRUE(answer.ok()) << answer.value.dump();
    EXPECT_EQ(answer.value, (Json{{"status", 413},
                                  {"body", R"({"error":"too big"})"},
                                  {"headers", {{"content-type", "application/json"}}}}));

    const auto seen = peer.last_request("/v1/files");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->header("authorization"), "Bearer k");
    EXPECT_TRUE(seen->header("x-velmo-client-surface"));
    EXPECT_TRUE(seen->header("content-type")->starts_with("multipart/form-data; boundary="));
    // The form is sent with a known length and not in chunks. That length must exceed the file's,
    // since the boundary lines and the part's headers are counted too; a missing header reads as 0
    // and fails.
    EXPECT_FALSE(seen->header("transfer-encoding"));
    EXPECT_GT(std::stoull(seen->header("content-length").value_or("0")), content.size());
    ASSERT_EQ(seen->parts.size(), 1u);
    EXPECT_EQ(seen->parts[0].name, "file");
    EXPECT_EQ(seen->parts[0].content_type, c.type);
    EXPECT_TRUE(seen->parts[0].content == content);
  }
  // The peer keeps the last request, which is that of the second case.
  EXPECT_EQ(peer.last_request("/v1/files")->parts[0].file_name, "notes");

  // An empty file is refused with the text for the size limit, just as an empty body is in
  // upload_bytes.
  const auto empty = home.path() / "empty.png";
  std::ofstream(empty, std::ios::binary).flush();
  hosted.host().dialogs().queue_answer(empty.string());
  EXPECT_EQ(hosted.invoke("upload_file", {{"url", url}, {"apiKey", "k"}}).value,
            Json("Choose a file smaller than 512 MB"));
}

TEST_F(UploadCommands, ADirectUploadEndsByTheLimitsOfAnApiRequest) {
  peer.reply("/v1/no-head", PeerReply{.stall_head = true});
  // Announces 100 bytes but sends one, so the head arrives and the client then waits for a rest
  // that does not come. That brings the idle limit into play instead of the head limit.
  peer.reply("/v1/no-more", PeerReply{.body = "{", .announced_length = 100, .stall_body = true});
  const std::string path = chosen_file("form.bin", "form bytes");
  // The size of 10 is the length of "form bytes" and must change with it.
  const UploadFile file{"form.bin", "application/octet-stream", PathSource{path, nullptr}, 10};
  struct Case {
    const char* path;
    backend::ApiAnswerLimits limits;
    const char* before_url;
    const char* after_url;
  };
  // The body's stall comes after a head that may take long on a loaded machine.
  const Case cases[] = {
      {"/v1/no-head",
       {.head_timeout = 700ms, .idle_timeout = 1s},
       "request to ",
       " timed out: no answer within 700 ms"},
      {"/v1/no-more",
       {.head_timeout = 60s, .idle_timeout = 1s},
       "reading the answer of ",
       " timed out: no data for 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto request =
        direct_upload_request(*hosted.app().state<backend::ApiOrigins>(), peer.url(c.path), "k");
    ASSERT_TRUE(request) << request.error();
    // The request is moved in and used up, which is why each case builds its own.
    const auto answer = post_form_file(std::move(*request), file, c.limits);
    ASSERT_FALSE(answer) << answer->status;
    EXPECT_EQ(answer.error(), c.before_url + peer.url(c.path) + c.after_url);
  }
}

}  // namespace
}  // namespace velmo::upload
