// API requests against loopback peers: answers bounded in size and time (the error answers of
// data-line streams too), many at once, HEAD with a body, PUT and DELETE sent once, and the API
// client's own connections.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/api_client.h"
#include "backend/api_request.h"
#include "backend/streams.h"
#include "backend/url_policy.h"
#include "core/runtime.h"
#include "https_peer.h"
#include "ipc/command_error.h"
#include "wait_until.h"

namespace velmo::backend {
namespace {

using namespace std::chrono_literals;
using testing::HttpsPeer;
using testing::PeerReply;
using testing::RawHttpsPeer;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // shadow memory counts in the resident size
#else
constexpr bool kSanitized = false;
#endif

// A field of /proc/self/status, in its own unit (kB for memory).
long proc_status(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::string text_of(const std::expected<ApiResponse, std::string>& answer) {
  return answer ? "status " + std::to_string(answer->status) : answer.error();
}

ApiRequestArgs args(std::string method, std::string url,
                    std::optional<core::Json> body = std::nullopt) {
  return ApiRequestArgs{std::move(method), std::move(url),  std::nullopt,
                        std::nullopt,      std::move(body), std::nullopt};
}

struct ApiRequests : ::testing::Test {
  void SetUp() override { http::set_transport_overrides({testing::test_ca_pem(), {}}); }
  void TearDown() override { http::set_transport_overrides({}); }

  void allow(const std::vector<std::string>& origins) {
    ASSERT_TRUE(apply_api_origins(state, origins, std::nullopt));
  }
  std::expected<ApiResponse, std::string> send(const std::string& method, const std::string& url,
                                               const ApiAnswerLimits& limits = {}) {
    return send_api_request(state, args(method, url), {}, limits);
  }

  ApiOrigins state{default_client_context()};
};

TEST_F(ApiRequests, BodiesPastTheCapFailWithItsText) {
  // Under a sanitizer every copied byte is slow and shadow memory swells the resident size, so a
  // small cap takes the same path there; elsewhere the command's own.
  const ApiAnswerLimits limits =
      kSanitized ? ApiAnswerLimits{.max_body = 1 << 20} : ApiAnswerLimits{};
  const std::string cap_text = kSanitized ? "1 MiB" : "64 MiB";
  HttpsPeer peer;
  // Ten GiB announced, of which one byte ever comes.
  peer.reply("/announced", PeerReply{.body = "x", .announced_length = std::uint64_t{10} << 30});
  peer.reply("/streamed",
             PeerReply{.chunked = true, .generated_bytes = limits.max_body * 100 / 64});
  allow({peer.origin()});

  for (const char* path : {"/announced", "/streamed"}) {
    SCOPED_TRACE(path);
    const auto answer = send("GET", peer.url(path), limits);
    ASSERT_FALSE(answer) << text_of(answer);
    EXPECT_EQ(answer.error(),
              "the answer of " + peer.url(path) + " is larger than the limit of " + cap_text);
  }
  // Reading stops at the cap: nothing near the hundred MiB sent is ever held.
  if (!kSanitized) {
    EXPECT_LT(proc_status("VmHWM"), 200 * 1024);
  }
}

TEST_F(ApiRequests, TheCapHoldsAtItsExactByteCount) {
  HttpsPeer peer;
  const std::uint64_t cap = 1000;
  peer.reply("/length-at", PeerReply{.body = std::string(cap, 'a')});
  peer.reply("/length-over", PeerReply{.body = std::string(cap + 1, 'a')});
  peer.reply("/chunked-at", PeerReply{.body = std::string(cap, 'c'), .chunked = true});
  peer.reply("/chunked-over", PeerReply{.body = std::string(cap + 1, 'c'), .chunked = true});
  allow({peer.origin()});
  const ApiAnswerLimits limits{.max_body = cap};

  for (const char* path : {"/length-at", "/chunked-at"}) {
    const auto answer = send("GET", peer.url(path), limits);
    ASSERT_TRUE(answer) << path << ": " << text_of(answer);
    EXPECT_EQ(answer->body.size(), cap);
  }
  for (const char* path : {"/length-over", "/chunked-over"}) {
    const auto answer = send("GET", peer.url(path), limits);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(),
              "the answer of " + peer.url(path) + " is larger than the limit of 1000 bytes");
  }
}

// For a peer that never answers; and for one whose head may take long on a loaded machine and
// whose body then stalls.
constexpr ApiAnswerLimits kHeadStallLimits{.head_timeout = 700ms, .idle_timeout = 1s};
constexpr ApiAnswerLimits kBodyStallLimits{.head_timeout = 60s, .idle_timeout = 1s};

TEST_F(ApiRequests, AStalledHeadOrBodyFailsByItsLimit) {
  HttpsPeer peer;
  peer.reply("/no-head", PeerReply{.stall_head = true});
  peer.reply("/no-more", PeerReply{.body = "first", .chunked = true, .stall_body = true});
  allow({peer.origin()});

  const auto headless = send("GET", peer.url("/no-head"), kHeadStallLimits);
  ASSERT_FALSE(headless);
  EXPECT_EQ(headless.error(),
            "request to " + peer.url("/no-head") + " timed out: no answer within 700 ms");

  const auto stalled = send("GET", peer.url("/no-more"), kBodyStallLimits);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(),
            "reading the answer of " + peer.url("/no-more") + " timed out: no data for 1 s");
}

// Lines of about 1 KiB each, together at least `bytes` long: a head or trailers of that size that
// libcurl hands on line by line.
std::string header_lines(std::size_t bytes) {
  const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  std::string out;
  while (out.size() < bytes) out += line;
  return out;
}

TEST_F(ApiRequests, HeadsAndTrailersPastTheirCapFailTheAnswer) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nok\r\n0\r\n";
  struct Case {
    const char* name;
    std::string answer;
    std::string failure;  // after "<what> <url> failed: "; empty: the body "ok" arrives
  };
  const Case cases[] = {
      {"trailers within the cap", chunked + header_lines(200 << 10) + "\r\n", ""},
      {"trailers past the cap", chunked + header_lines(300 << 10) + "\r\n",
       "the answer's trailers are too large"},
      {"header lines past the cap",
       "HTTP/1.1 200 OK\r\n" + header_lines(300 << 10) + "Content-Length: 2\r\n\r\nok",
       "the answer's head is too large"},
      {"one header line of 1 MiB",
       "HTTP/1.1 200 OK\r\nX-Long: " + std::string(1 << 20, 'l') +
           "\r\nContent-Length: 2\r\n\r\nok",
       "the answer's head is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpsPeer peer(c.answer);
    ApiOrigins origins{default_client_context()};
    ASSERT_TRUE(apply_api_origins(origins, {peer.origin()}, std::nullopt));
    const std::string url = peer.url("/t");
    const auto answer = send_api_request(origins, args("GET", url));
    // The guarded fetch of the other commands reads the same way, and says less.
    const auto body = [&]() -> std::expected<host::Bytes, ipc::CommandError> {
      auto fetched = fetch_with_policy(new_host_allow_list({peer.origin()}, {}), url, 100,
                                       accept_any_content_type);
      if (!fetched) return std::unexpected(fetched.error());
      return read_body_capped(*fetched, 100);
    }();
    if (c.failure.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->body, "ok");
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(std::string(body->begin(), body->end()), "ok");
      continue;
    }
    const bool in_body = c.failure.find("trailers") != std::string::npos;
    EXPECT_EQ(text_of(answer),
              (in_body ? "reading the answer of " : "request to ") + url + " failed: " + c.failure);
    EXPECT_FALSE(body);
    if (!body) {
      EXPECT_EQ(body.error(),
                ipc::make_error(ipc::ErrorCode::network, "could not reach the server"));
    }
  }
}

// A failure text as a test message: a long one by its start and length.
std::string shown(const std::string& text) {
  if (text.size() <= 200) return text;
  return text.substr(0, 200) + "... (" + std::to_string(text.size()) + " bytes)";
}

// A data-line stream's answer or failure text; one that its limits leave running is cancelled
// after a bound, so that the test ends and says so.
std::string run_stream(StreamCancels& streams, ApiOrigins& origins, const std::string& url,
                       const ApiAnswerLimits& limits) {
  const DataLineStreamArgs args{url, std::nullopt, std::nullopt, core::Json(nullptr), "bounded"};
  auto pending = std::async(std::launch::async, [&] {
    return run_data_line_stream(
        streams, origins, args, [](const core::Json&) { return true; }, limits);
  });
  if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    cancel_stream(streams, "bounded");
    ADD_FAILURE() << url << ": the stream's limits did not end it";
  }
  const auto answer = pending.get();
  return answer ? "status " + std::to_string(*answer) : shown(answer.error());
}

TEST_F(ApiRequests, ADataLineStreamReadsAnErrorAnswerWithinTheCap) {
  const ApiAnswerLimits limits =
      kSanitized ? ApiAnswerLimits{.max_body = 1 << 20} : ApiAnswerLimits{};
  HttpsPeer peer;
  peer.reply("/announced", PeerReply{.status = 401, .generated_bytes = limits.max_body + 1});
  peer.reply("/streamed",
             PeerReply{.status = 401, .chunked = true, .generated_bytes = limits.max_body + 1});
  // The text keeps its first STREAM_ERROR_TEXT_LIMIT characters, four bytes each or one
  // replaced byte.
  const std::string key = "\xF0\x9F\x94\x91";
  std::string longest;
  for (std::size_t i = 0; i < STREAM_ERROR_TEXT_LIMIT; ++i) longest += key;
  const std::string one_short = longest.substr(0, longest.size() - key.size());
  peer.reply("/long", PeerReply{.status = 500, .body = longest + "x"});
  peer.reply("/replaced", PeerReply{.status = 403, .body = one_short + "\xFF" + "x"});
  allow({peer.origin()});
  StreamCancels streams;

  // Past the cap the body is not read on, and gives no text.
  for (const char* path : {"/announced", "/streamed"}) {
    EXPECT_EQ(run_stream(streams, state, peer.url(path), limits), "HTTP 401: ") << path;
  }
  EXPECT_EQ(run_stream(streams, state, peer.url("/long"), limits), shown("HTTP 500: " + longest));
  EXPECT_EQ(run_stream(streams, state, peer.url("/replaced"), limits),
            shown("HTTP 403: " + one_short + "\xEF\xBF\xBD"));
}

TEST_F(ApiRequests, ADataLineStreamHasTheHeadAndErrorBodyTimeLimits) {
  HttpsPeer peer;
  peer.reply("/no-head", PeerReply{.stall_head = true});
  peer.reply("/no-more",
             PeerReply{.status = 401, .body = "first", .chunked = true, .stall_body = true});
  allow({peer.origin()});
  StreamCancels streams;
  EXPECT_EQ(run_stream(streams, state, peer.url("/no-head"), kHeadStallLimits),
            "request to " + peer.url("/no-head") + " timed out: no answer within 700 ms");
  // A read that fails gives no text.
  EXPECT_EQ(run_stream(streams, state, peer.url("/no-more"), kBodyStallLimits), "HTTP 401: ");
}

TEST_F(ApiRequests, ManyStalledRequestsEndAndTheirThreadsRetire) {
  // One peer never answers, the other stops after the first body byte; both hold on.
  RawHttpsPeer silent("", RawHttpsPeer::Then::hold);
  RawHttpsPeer trickle("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n",
                       RawHttpsPeer::Then::hold);
  allow({silent.origin(), trickle.origin()});
  // The trickle's heads come however slowly a loaded machine makes the handshakes.
  const ApiAnswerLimits silent_limits{.head_timeout = 2s, .idle_timeout = 1s};
  const ApiAnswerLimits trickle_limits{.head_timeout = 120s, .idle_timeout = 1s};
  const long threads_before = proc_status("Threads");

  // Far more workers than may stay idle, and few enough handshakes at once that each ends well
  // within the connect limit on a loaded machine.
  constexpr int kEach = 64;
  std::atomic<int> head_limit{0};
  std::atomic<int> idle_limit{0};
  std::mutex mutex;
  std::vector<std::string> other;
  {
    core::Runtime runtime;
    for (int i = 0; i < 2 * kEach; ++i) {
      const bool quiet = i % 2 == 0;
      runtime.spawn([&, quiet] {
        const auto answer = quiet ? send("GET", silent.url("/s"), silent_limits)
                                  : send("GET", trickle.url("/t"), trickle_limits);
        if (!answer && answer.error().ends_with("no answer within 2 s")) {
          ++head_limit;
        } else if (!answer && answer.error().ends_with("no data for 1 s")) {
          ++idle_limit;
        } else {
          std::lock_guard lock(mutex);
          other.push_back(text_of(answer));
        }
      });
    }
    runtime.wait_idle();
    EXPECT_EQ(head_limit.load(), kEach);
    EXPECT_EQ(idle_limit.load(), kEach);
    EXPECT_TRUE(other.empty()) << other.front();

    // Done requests leave at most a few idle workers behind.
    EXPECT_TRUE(
        testing::wait_until([&] { return proc_status("Threads") <= threads_before + 8; }, 30s))
        << "the idle workers did not end: " << proc_status("Threads") << " threads, "
        << threads_before << " before";
  }
  EXPECT_EQ(silent.connections() + trickle.connections(), 2 * kEach);
}

TEST_F(ApiRequests, ParallelHandshakesAllComplete) {
  RawHttpsPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  allow({peer.origin()});
  // A race on the client's shared pool shows in proportion to the exchanges that borrow from it
  // and give back to it, so they are many; each handshake waits only for those in flight beside
  // it, so they are few enough to end well within the connect limit on a loaded machine.
  constexpr int kThreads = 32;
  constexpr int kRounds = 12;
  std::atomic<int> good{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  {
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
          const auto answer = send("GET", peer.url("/p"));
          if (answer && answer->status == 200 && answer->body == "ok") {
            ++good;
          } else {
            std::lock_guard lock(mutex);
            failures.push_back(text_of(answer));
          }
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kRounds) << (failures.empty() ? "" : failures.front());
  // Every answer closed its connection: each request made its own handshake.
  EXPECT_EQ(peer.connections(), kThreads * kRounds);
}

TEST_F(ApiRequests, HeadSendsItsBodyAndIsReadAsAHead) {
  // A HEAD answer announces a body it never sends; a reader waiting for it would fail.
  RawHttpsPeer peer("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n");
  allow({peer.origin()});
  const auto answer = send_api_request(state, args("head", peer.url("/h"), core::Json{{"a", 1}}));
  ASSERT_TRUE(answer) << text_of(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(answer->headers.at("content-type"), "text/plain");

  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("HEAD /h HTTP/1.1\r\n")) << seen[0];
  EXPECT_NE(seen[0].find("\r\ncontent-type: application/json\r\n"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("\r\nContent-Length: 7\r\n"), std::string::npos) << seen[0];
  EXPECT_TRUE(seen[0].ends_with("\r\n\r\n{\"a\":1}")) << seen[0];
}

// A backend that reads a PUT or a DELETE on a kept-alive connection and closes it unanswered:
// libcurl may not send it again on a new connection, or the page would get the second copy's
// answer; the call answers the failure instead.
TEST_F(ApiRequests, PutAndDeleteReachTheBackendOnce) {
  enum class Command : std::uint8_t { api_request, event_stream };
  // One case; a failed assertion ends only it.
  const auto send_once = [&](Command command, const std::string& method,
                             const std::optional<core::Json>& body) {
    RawHttpsPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                      RawHttpsPeer::Then::keep_alive);
    peer.hang_up_at(1);
    ApiOrigins origins{default_client_context()};  // the origins are set once per state
    ASSERT_TRUE(apply_api_origins(origins, {peer.origin()}, std::nullopt));
    {
      const auto warm = send_api_request(origins, args("GET", peer.url("/warm")));
      ASSERT_TRUE(warm) << text_of(warm);
      EXPECT_EQ(warm->body, "ok");
    }  // its connection stays open for the next request

    if (command == Command::api_request) {
      const auto answer = send_api_request(origins, args(method, peer.url("/call"), body));
      ASSERT_FALSE(answer) << text_of(answer);
      EXPECT_EQ(answer.error(), "request to " + peer.url("/call") +
                                    " failed: the connection ended without an answer");
    } else {
      StreamCancels streams;
      const EventStreamArgs stream_args{method, peer.url("/call"), std::nullopt,
                                        body,   std::nullopt,      "s"};
      const auto answer =
          run_event_stream(streams, origins, stream_args, [](const core::Json&) { return true; });
      ASSERT_FALSE(answer) << "status " << answer->status;
      EXPECT_EQ(answer.error(),
                ipc::make_error(ipc::ErrorCode::network, "could not reach the server"));
    }
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].starts_with(method + " /call HTTP/1.1\r\n")) << seen[1];
    EXPECT_EQ(seen[1].ends_with("\r\n\r\n{\"a\":1}"), body.has_value()) << seen[1];
  };
  const std::optional<core::Json> bodies[] = {std::nullopt, core::Json{{"a", 1}}};
  for (const Command command : {Command::api_request, Command::event_stream}) {
    for (const std::string method : {"PUT", "DELETE"}) {
      for (const auto& body : bodies) {
        SCOPED_TRACE((command == Command::api_request ? "api_request " : "event stream ") + method +
                     (body ? " with a body" : " without one"));
        send_once(command, method, body);
      }
    }
  }
}

TEST_F(ApiRequests, TheApiClientNeverRidesAPolicyConnection) {
  HttpsPeer peer;
  peer.reply("/m", PeerReply{.body = "media"});
  const auto policy_fetch = [&] {
    auto response = fetch_with_policy(new_host_allow_list({peer.origin()}, {}), peer.url("/m"), 100,
                                      accept_any_content_type);
    EXPECT_TRUE(response);
    if (!response) return false;
    EXPECT_TRUE(read_body_capped(*response, 100));
    return response->reused_connection();
  };
  const auto api_fetch = [&] {
    auto response = main_http_client().send(http::Request("GET", *url::parse(peer.url("/m"))));
    EXPECT_TRUE(response);
    if (!response) return false;
    EXPECT_EQ(response->read_all().value_or("?"), "media");
    return response->reused_connection();
  };
  EXPECT_FALSE(policy_fetch());
  EXPECT_TRUE(policy_fetch());
  EXPECT_FALSE(api_fetch());  // the policy client's open connection is not the API client's
  EXPECT_TRUE(api_fetch());
  EXPECT_TRUE(policy_fetch());  // and its own is still there
}

}  // namespace
}  // namespace velmo::backend
