// The stream commands as the page calls them, on the real start-up, against loopback peers.

#include <gtest/gtest.h>

#include <future>

#include "backend/event_stream.h"
#include "backend/http/http.h"
#include "event_stream_fixture.h"
#include "hosted_app.h"
#include "https_peer.h"

namespace velmo::backend {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::HttpsPeer;
using testing::PeerReply;

// Replies that are meant to be relayed carry this type; with another type, or a status such as
// 404, the command hands the body back whole instead.
const std::vector<std::pair<std::string, std::string>> kEventStreamType = {
    {"Content-Type", "text/event-stream"}};

// Each test scripts replies on the loopback peer, invokes a command through the hosted app, then
// checks two outputs: the command's answer, and the messages that reached the channel named in its
// arguments. Tests that cancel run the command on a second thread and wait for a sign from the
// peer or the channel first, so the cancellation lands in a known phase of the stream.
struct StreamCommands : ::testing::Test {
  void SetUp() override {
    http::set_transport_overrides({testing::test_ca_pem(), {}});
    // The origin is known once the peer listens, so it is allowed here at run time. Without this
    // step the commands would refuse the peer's URLs as they do elsewhere.test in
    // EventStreamFailures.
    ASSERT_TRUE(
        hosted.invoke("configure_api_origins", {{"origins", Json::array({peer.origin()})}}).ok());
  }
  // The overrides are set through a free function, not held by the fixture, so they are put back
  // for whatever test runs next.
  void TearDown() override { http::set_transport_overrides({}); }

  // The channel travels as an object with a "__channel" name; hosted.channel() with the same name
  // gives the messages sent to it.
  Json event_stream_args(const std::string& path, const std::string& channel) {
    return {{"url", peer.url(path)}, {"onEvent", {{"__channel", channel}}}};
  }
  Json data_stream_args(const std::string& path, const std::string& channel) {
    return {{"url", peer.url(path)}, {"body", {{"q", 1}}}, {"onEvent", {{"__channel", channel}}}};
  }
  // invoke blocks until the command answers, so it gets its own thread. The arguments are captured
  // by value because the callers' copies may be gone first; the future's destructor waits for the
  // thread, which keeps `this` valid even when an assertion leaves a test early.
  std::future<testing::Answer> start(const std::string& command, Json args) {
    return std::async(std::launch::async,
                      [this, command, args] { return hosted.invoke(command, args, 20s); });
  }
  // Two event streams under one id, the later started once the earlier's request is in.
  std::pair<std::future<testing::Answer>, std::future<testing::Answer>> start_two_under(
      const std::string& id, const std::string& early_path, const std::string& late_path) {
    Json early = event_stream_args(early_path, "e");
    early["streamId"] = id;
    Json late = event_stream_args(late_path, "l");
    late["streamId"] = id;
    auto first = start("api_event_stream", early);
    EXPECT_TRUE(peer.wait_for_hits(early_path, 1, 60s));
    auto second = start("api_event_stream", late);
    // Hits are counted per path: with one shared path the later stream's request is the second
    // hit, with two paths it is the first on its own.
    EXPECT_TRUE(peer.wait_for_hits(late_path, early_path == late_path ? 2 : 1, 60s));
    return {std::move(first), std::move(second)};
  }
  // The answer is null whether or not a stream runs under the id; tests also call this ahead of a
  // start to leave a mark.
  void cancel(const std::string& id) {
    EXPECT_EQ(hosted.invoke("cancel_api_stream", {{"streamId", id}}).value, Json());
  }

  // Members are built in this order and destroyed in reverse: the home folder is there before the
  // app starts and outlasts it.
  testing::TempHome home;
  testing::HostedApp hosted;
  HttpsPeer peer;
};

const std::string& kFixture = testing::kEventStreamFixture;
// With no head received there is no status to report, hence 0 and empty headers, and no "body"
// member.
const Json kCancelledBeforeTheHead = {
    {"status", 0}, {"headers", Json::object()}, {"cancelled", true}};

TEST_F(StreamCommands, EventStreamRelaysTheDecodersEventsForEverySplit) {
  Json expected = Json::array();
  {
    // The expected events come from the decoder fed in one piece, so the test compares the relay
    // with the decoder rather than with a second hand-written list.
    EventStreamDecoder decoder;
    const auto events = decoder.feed(kFixture);
    for (const auto& event : *events) expected.push_back(stream_event_to_json(event));
  }
  // Guards the comparison below: two empty lists would also be equal.
  ASSERT_EQ(expected.size(), 4u);
  // Both ends are included, so one piece is empty at 0 and at size(); in between, the cut falls
  // inside lines, line ends and multi-byte characters, if the fixture has them.
  for (std::size_t at = 0; at <= kFixture.size(); ++at) {
    SCOPED_TRACE(at);
    peer.reply("/sse", PeerReply{.headers = {{"Content-Type", "text/event-stream; charset=utf-8"},
                                             {"X-Request-Id", "r1"}},
                                 .pieces = {kFixture.substr(0, at), kFixture.substr(at)}});
    // A channel per split keeps the events of earlier passes out of the snapshot.
    const std::string channel = "c" + std::to_string(at);
    auto answer = hosted.invoke("api_event_stream", event_stream_args("/sse", channel));
    ASSERT_TRUE(answer.ok()) << answer.value.dump();
    // Comparing the text also pins the order of the members and the lower-cased header names,
    // which a comparison of values could miss.
    EXPECT_EQ(answer.value.dump(),
              R"({"status":200,"headers":{"content-type":"text/event-stream; charset=utf-8",)"
              R"("x-request-id":"r1"},"cancelled":false})");
    EXPECT_EQ(Json(hosted.channel(channel)->snapshot()), expected);
  }
  const auto seen = peer.last_request("/sse");
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->header("accept"), "text/event-stream");
}

TEST_F(StreamCommands, OtherAnswersComeBackWholeInTheBody) {
  struct Case {
    int status;
    std::string type;
  };
  // Each case misses the relay for one reason: the type is spelled in another case, the status is
  // not 200, or the type is a different one.
  const Case cases[] = {
      {200, "Text/Event-Stream"}, {404, "text/event-stream"}, {200, "text/plain"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The body would decode as an event if it were relayed. Its last byte is not valid UTF-8 and
    // must come back as U+FFFD, the bytes EF BF BD.
    peer.reply("/whole", PeerReply{.status = c.status,
                                   .headers = {{"Content-Type", c.type}},
                                   .body = "data: a\n\n\xFF"});
    auto answer = hosted.invoke("api_event_stream", event_stream_args("/whole", "w"));
    ASSERT_TRUE(answer.ok()) << answer.value.dump();
    EXPECT_EQ(answer.value, (Json{{"status", c.status},
                                  {"headers", {{"content-type", c.type}}},
                                  {"body", "data: a\n\n\xEF\xBF\xBD"},
                                  {"cancelled", false}}));
  }
  EXPECT_TRUE(hosted.channel("w")->snapshot().empty());

  peer.reply("/big", PeerReply{.generated_bytes = 2'000'000});
  EXPECT_EQ(hosted.invoke("api_event_stream", event_stream_args("/big", "b")).value,
            (Json{{"code", "too_large"}, {"message", "larger than 1048576 bytes"}}));
}

TEST_F(StreamCommands, EventStreamFailures) {
  // Neither half is too long alone and no line end follows, so the length has to be carried over
  // from piece to piece. With an even limit the two add up to one byte past it.
  peer.reply("/long", PeerReply{.headers = kEventStreamType,
                                .pieces = {std::string(EVENT_STREAM_LINE_LIMIT / 2, 'x'),
                                           std::string(EVENT_STREAM_LINE_LIMIT / 2 + 1, 'x')}});
  const Json too_long = {{"code", "too_large"}, {"message", "event stream line too long"}};
  EXPECT_EQ(hosted.invoke("api_event_stream", event_stream_args("/long", "l")).value, too_long);

  Json bad_method = event_stream_args("/sse", "m");
  bad_method["method"] = "GE T";
  EXPECT_EQ(hosted.invoke("api_event_stream", bad_method).value,
            (Json{{"code", "invalid_argument"}, {"message", "invalid method: GE T"}}));
  Json elsewhere = event_stream_args("/sse", "m");
  elsewhere["url"] = "https://elsewhere.test/sse";
  EXPECT_EQ(hosted.invoke("api_event_stream", elsewhere).value,
            (Json{{"code", "host_not_allowed"}, {"message", "host not allowed"}}));
}

TEST_F(StreamCommands, EventStreamCancelledBeforeTheHeadAndAfterAMark) {
  peer.reply("/silent", PeerReply{.stall_head = true});
  Json args = event_stream_args("/silent", "s");
  args["streamId"] = "s1";
  auto pending = start("api_event_stream", args);
  // Once the request is in, the cancellation has to wake a running stream; sent earlier it would
  // test the mark instead.
  ASSERT_TRUE(peer.wait_for_hits("/silent", 1, 60s));
  cancel("s1");
  EXPECT_EQ(pending.get().value, kCancelledBeforeTheHead);

  // A mark set while no stream runs stops the next stream under the id at its first wait; its
  // end frees the id again.
  cancel("s2");
  args["streamId"] = "s2";
  EXPECT_EQ(hosted.invoke("api_event_stream", args).value, kCancelledBeforeTheHead);
  peer.reply("/sse", PeerReply{.headers = kEventStreamType, .pieces = {"data: a\n\n"}});
  Json again = event_stream_args("/sse", "s2");
  // The id that was just cancelled is used again: a mark left behind would cancel this stream too.
  again["streamId"] = "s2";
  EXPECT_EQ(hosted.invoke("api_event_stream", again).value["cancelled"], false);
}

TEST_F(StreamCommands, EventStreamCancelledDuringTheRelayKeepsItsStatus) {
  peer.reply("/open", PeerReply{.headers = kEventStreamType,
                                .body = "data: first\n\n",
                                .chunked = true,
                                .stall_body = true});
  Json args = event_stream_args("/open", "r");
  args["streamId"] = "relay";
  auto pending = start("api_event_stream", args);
  // The first event on the channel proves that the head was read, so the cancellation falls in the
  // relay and the answer can keep status 200.
  ASSERT_TRUE(hosted.channel("r")->wait_for(1, 60s));
  cancel("relay");
  EXPECT_EQ(pending.get().value, (Json{{"status", 200},
                                       {"headers", {{"content-type", "text/event-stream"}}},
                                       {"cancelled", true}}));
}

TEST_F(StreamCommands, ARefusedChannelEndsTheEventStreamAsCancelled) {
  peer.reply("/sse", PeerReply{.headers = kEventStreamType, .pieces = {"data: a\n\ndata: b\n\n"}});
  // Closed before the stream starts, so its first event is already refused; the stream ends as
  // cancelled although nobody cancelled its id.
  hosted.channel("gone")->closed = true;
  EXPECT_EQ(hosted.invoke("api_event_stream", event_stream_args("/sse", "gone")).value["cancelled"],
            true);
}

TEST_F(StreamCommands, TheLaterStreamUnderAnIdStaysCancellableWhenTheEarlierEnds) {
  // The delay gives the later stream time to register under the id while this one still runs.
  peer.reply("/slow",
             PeerReply{.headers = kEventStreamType, .body = "data: a\n\n", .delay_head = 300ms});
  peer.reply("/silent", PeerReply{.stall_head = true});
  auto [first, second] = start_two_under("dup", "/slow", "/silent");
  // The earlier stream must have ended by itself before the cancellation: its end may release its
  // own registration but not the later stream's.
  EXPECT_EQ(first.get().value["cancelled"], false);
  cancel("dup");
  EXPECT_EQ(second.get().value, kCancelledBeforeTheHead);
}

TEST_F(StreamCommands, ACancellationStopsEveryStreamUnderItsId) {
  peer.reply("/silent", PeerReply{.stall_head = true});
  auto [first, second] = start_two_under("shared", "/silent", "/silent");
  cancel("shared");
  EXPECT_EQ(first.get().value, kCancelledBeforeTheHead);
  EXPECT_EQ(second.get().value, kCancelledBeforeTheHead);
}

TEST_F(StreamCommands, DataLineStreamRelaysDataLinesAndAnswersTheStatus) {
  // Traced by line: "a" and "b" are relayed, the \r before \n dropped; "data:x" lacks the space
  // after the colon and is skipped; "caf\xC3" and "\xA9" join across the pieces into one
  // character; "data: " gives an empty string; "data: tail" has no line end and is dropped.
  peer.reply("/lines", PeerReply{.headers = {{"Content-Type", "text/plain"}},
                                 .pieces = {"data: a\ndata: b\r\n\r\ndata:x\n\ndata: caf\xC3",
                                            "\xA9\n\r\ndata: \n\ndata: tail"}});
  auto answer = hosted.invoke("api_stream", data_stream_args("/lines", "d"));
  EXPECT_EQ(answer.value, Json(200));
  EXPECT_EQ(Json(hosted.channel("d")->snapshot()), (Json{"a", "b", "caf\xC3\xA9", ""}));
  const auto seen = peer.last_request("/lines");
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->body, R"({"q":1})");
  EXPECT_EQ(seen->header("accept"), "text/event-stream");

  peer.reply("/empty", PeerReply{.status = 204});
  EXPECT_EQ(hosted.invoke("api_stream", data_stream_args("/empty", "n")).value, Json(204));
  EXPECT_TRUE(hosted.channel("n")->snapshot().empty());

  // A failing status turns into the command's error with the body in its text, the invalid byte
  // replaced as in the event stream's answers.
  peer.reply("/denied", PeerReply{.status = 401, .body = "no \xFFtoken"});
  auto denied = hosted.invoke("api_stream", data_stream_args("/denied", "x"));
  ASSERT_TRUE(denied.err());
  EXPECT_EQ(denied.value, Json("HTTP 401: no \xEF\xBF\xBDtoken"));
}

TEST_F(StreamCommands, DataLineStreamSendsNoBodyForNull) {
  struct Case {
    Json body;
    std::string sent;
    std::optional<std::string> type;
  };
  // JSON null means no body and no content type. An empty object is still a body, and the string
  // "null" is sent with its quotes, so it cannot be mistaken for null.
  const Case cases[] = {{Json(nullptr), "", std::nullopt},
                        {Json::object(), "{}", "application/json"},
                        {Json("null"), R"("null")", "application/json"}};
  peer.reply("/lines", PeerReply{.pieces = {"data: a\n\n"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Json args = data_stream_args("/lines", "b");
    args["body"] = c.body;
    EXPECT_EQ(hosted.invoke("api_stream", args).value, Json(200));
    const auto seen = peer.last_request("/lines");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->body, c.sent);
    EXPECT_EQ(seen->header("content-type"), c.type);
  }
}

TEST_F(StreamCommands, DataLineStreamCancellation) {
  // Marked before it starts.
  cancel("p1");
  peer.reply("/lines", PeerReply{.pieces = {"data: a\n\n"}});
  Json args = data_stream_args("/lines", "p");
  args["streamId"] = "p1";
  // This command answers a bare number, so a cancellation is told by a reserved status rather than
  // by a "cancelled" member.
  EXPECT_EQ(hosted.invoke("api_stream", args).value, Json(STREAM_CANCELLED_STATUS));
  EXPECT_TRUE(hosted.channel("p")->snapshot().empty());
  // The end released the mark.
  EXPECT_EQ(hosted.invoke("api_stream", args).value, Json(200));

  // Woken while the server is silent.
  peer.reply("/open", PeerReply{.body = "data: first\n\n", .chunked = true, .stall_body = true});
  Json open = data_stream_args("/open", "o");
  open["streamId"] = "o1";
  auto pending = start("api_stream", open);
  // The relayed line shows that the stream is past the head and now waits on a body that sends
  // nothing more.
  ASSERT_TRUE(hosted.channel("o")->wait_for(1, 60s));
  cancel("o1");
  EXPECT_EQ(pending.get().value, Json(STREAM_CANCELLED_STATUS));
}

}  // namespace
}  // namespace velmo::backend
