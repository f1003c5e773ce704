// The transfer layer and the guarded fetch against real loopback HTTPS peers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "backend/api_client.h"
#include "backend/http/http.h"
#include "backend/url_policy.h"
#include "descriptors_used_up.h"
#include "host/answer_buffer.h"
#include "https_peer.h"

namespace velmo::backend {
namespace {

using namespace std::chrono_literals;
using ipc::ErrorCode;
using testing::HttpsPeer;
using testing::PeerReply;

// Drives the HTTP client and the policy-guarded fetch built on it against loopback TLS peers, some
// answering from a script of paths and some sending raw bytes. The Transfers tests call send on
// the shared client and check heads, bodies, cancels, timeouts, retries and framing. The
// GuardedFetch tests go through fetch_with_policy, which checks host, redirects, status, length
// and content type, and then through a body reader that counts the bytes. Both groups need the
// test CA that Trusted installs before each test. Overrides for trust and limits are global to the
// process, so they are put back after use. The parse helper dereferences its result unchecked and
// takes only valid URLs.
url::Url parse(const std::string& text) {
  return *url::parse(text);
}

struct Trusted : ::testing::Test {
  // The override acts on the shared client too, so it has to be in place before a test's first
  // request and cleared before the next test starts.
  void SetUp() override { http::set_transport_overrides({testing::test_ca_pem(), {}}); }
  void TearDown() override { http::set_transport_overrides({}); }
};

// --- the transfer layer ---------------------------------------------------------------------

using Transfers = Trusted;

// A response is handed over as soon as its head is complete, and the body is pulled afterwards by
// next_chunk, which watches the same stop token that send was given.
TEST_F(Transfers, HeadArrivesBeforeTheBodyAndACancelEndsAStalledBody) {
  HttpsPeer peer;
  PeerReply slow;
  slow.headers = {{"Content-Type", "text/plain"}, {"X-Mark", "1"}};
  slow.body = "first bytes";
  slow.stall_body = true;
  peer.reply("/slow", slow);

  // Declared before the canceller thread, whose destructor joins, so the stop source outlives the
  // thread that uses it.
  std::stop_source stop;
  auto response =
      main_http_client().send(http::Request("GET", parse(peer.url("/slow"))), stop.get_token());
  ASSERT_TRUE(response) << response.error().describe();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("x-mark"), "1");
  // The body holds 11 bytes but 12 are announced, so after the first chunk the client still waits
  // for one byte that does not come.
  EXPECT_EQ(response->content_length(), std::optional<std::uint64_t>(12));

  auto chunk = response->next_chunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, "first bytes");

  // The peer now sends nothing at all; the cancel must still be seen at the next poll.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);  // lets the read wait; an earlier cancel ends it too
    stop.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  auto stalled = response->next_chunk();
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, http::ErrorKind::cancelled);
  EXPECT_LT(waited, 60s);  // the stall itself would last until the peer stops
}

// Here no response object exists yet: send itself is blocked, and the stop token has to end it
// from inside.
TEST_F(Transfers, ACancelEndsAWaitForTheHead) {
  HttpsPeer peer;
  PeerReply silent;
  silent.stall_head = true;
  peer.reply("/silent", silent);

  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);  // lets the head's wait begin; a cancel before ends it too
    stop.request_stop();
  });
  auto response =
      main_http_client().send(http::Request("GET", parse(peer.url("/silent"))), stop.get_token());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, http::ErrorKind::cancelled);
}

TEST_F(Transfers, PerRequestTimeoutCoversTheWaitForTheHead) {
  HttpsPeer peer;
  PeerReply silent;
  silent.stall_head = true;
  peer.reply("/silent", silent);
  http::Request request("GET", parse(peer.url("/silent")));
  // No stop token is passed, so only this limit can end the wait, and the error kind is timeout,
  // not cancelled.
  request.timeout = 300ms;
  auto response = main_http_client().send(std::move(request));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, http::ErrorKind::timeout);
}

TEST_F(Transfers, ConnectionsAreReusedAcrossRequests) {
  HttpsPeer peer;
  peer.reply("/a", PeerReply{.body = "a"});
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto response = main_http_client().send(http::Request("GET", parse(peer.url("/a"))));
    ASSERT_TRUE(response) << response.error().describe();
    // Reading the body to its end is what lets the connection be used again; one left with unread
    // bytes could not carry the next request.
    EXPECT_EQ(response->read_all().value_or("?"), "a");
    // Turn 0 opens the connection, and turns 1 and 2 must find it in the cache.
    EXPECT_EQ(response->reused_connection(), i > 0);
  }
}

TEST_F(Transfers, ManyThreadsShareTheConnectionCache) {
  HttpsPeer peer;
  peer.reply("/n", PeerReply{.body = std::string(50000, 'n')});
  std::atomic<int> good{0};
  {
    // The vector sits in a block of its own because destroying it joins the threads, so the counts
    // below are read after the last request.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          auto response = main_http_client().send(http::Request("GET", parse(peer.url("/n"))));
          // Failed and shortened transfers are simply not counted, so anything short of 6 x 10 =
          // 60 shows up in the total. The peer's own count of 60 shows that no request was sent
          // twice.
          if (response && response->read_all().value_or("").size() == 50000) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 60);
  EXPECT_EQ(peer.hits("/n"), 60);
}

TEST_F(Transfers, BodiesAreSentFromMemoryOrFromASource) {
  HttpsPeer peer;
  peer.reply("/in", PeerReply{.status = 201});

  http::Request held("PUT", parse(peer.url("/in")));
  held.body = std::string("held body");
  held.set_header("content-type", "text/plain");
  auto a = main_http_client().send(std::move(held));
  ASSERT_TRUE(a) << a.error().describe();
  EXPECT_EQ(a->status(), 201);
  auto seen = peer.last_request("/in");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "PUT");
  EXPECT_EQ(seen->body, "held body");
  EXPECT_EQ(seen->header("content-type"), "text/plain");
  // libcurl can add an Expect header to uploads and then hold the body back for an interim answer;
  // the client must keep it out.
  EXPECT_FALSE(seen->header("expect"));

  std::string produced(300000, 'x');
  std::size_t at = 0;
  http::Request streamed("POST", parse(peer.url("/in")));
  // The client calls this repeatedly, each time with room for some bytes, and takes the returned
  // count as filled. The lambda refers to produced and at, so both must outlive the send.
  streamed.body = http::BodySource{produced.size(), [&](std::span<char> room) {
                                     const std::size_t n =
                                         std::min(room.size(), produced.size() - at);
                                     std::copy_n(produced.data() + at, n, room.data());
                                     at += n;
                                     return std::expected<std::size_t, std::string>(n);
                                   }};
  auto b = main_http_client().send(std::move(streamed));
  ASSERT_TRUE(b) << b.error().describe();
  seen = peer.last_request("/in");
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->body, produced);
  // Without a content type of its own the body goes without one, not as a form.
  EXPECT_FALSE(seen->header("content-type"));
}

// A peer that reads a request on a kept-alive connection and closes it unanswered: libcurl would
// send it again on a new connection; a request that is not safe is sent once and fails.
TEST_F(Transfers, ARequestThatIsNotSafeIsSentOnce) {
  const auto source = [](std::string text) {
    // The offset is behind a shared pointer so that the lambda can advance it while staying const,
    // and so that copies of one source continue from the same place. Each source can therefore be
    // sent once.
    auto at = std::make_shared<std::size_t>(0);
    return http::BodySource{text.size(), [text, at](std::span<char> room) {
                              const std::size_t n = std::min(room.size(), text.size() - *at);
                              std::copy_n(text.data() + *at, n, room.data());
                              *at += n;
                              return std::expected<std::size_t, std::string>(n);
                            }};
  };
  // The rows cover held, absent and streamed bodies, including a stream of length zero, since each
  // could take its own way through the client.
  const struct {
    const char* name;
    const char* method;
    http::RequestBody body;
  } cases[] = {
      {"held", "POST", std::string(R"({"a":1})")},
      {"empty", "POST", std::monostate{}},
      {"held, another method", "PATCH", std::string("x")},
      {"no body, another method", "LOCK", std::monostate{}},
      {"streamed", "POST", source("abcde")},
      {"streamed, nothing in it", "PUT", source("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawHttpsPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                               testing::RawHttpsPeer::Then::keep_alive);
    // Counted from zero: request 0 is the warm-up and is answered, request 1 is the call under
    // test and is cut off.
    peer.hang_up_at(1);
    {
      auto warm = main_http_client().send(http::Request("GET", parse(peer.url("/warm"))));
      ASSERT_TRUE(warm) << warm.error().describe();
      EXPECT_EQ(warm->read_all().value_or("?"), "ok");
    }  // its connection goes back to be kept alive

    http::Request request(c.method, parse(peer.url("/call")));
    request.body = c.body;
    auto sent = main_http_client().send(std::move(request));
    ASSERT_FALSE(sent) << sent->status();
    EXPECT_EQ(sent.error().describe(), "request to " + peer.url("/call") +
                                           " failed: the connection ended without an answer");
    const auto seen = peer.requests();
    // The two are /warm and /call. A silent resend would show up as a third.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].starts_with(std::string(c.method) + " /call ")) << seen[1];
  }
}

TEST_F(Transfers, ABadHeaderValueFailsBeforeAnythingIsSent) {
  HttpsPeer peer;
  peer.reply("/x", PeerReply{});
  // The explicit length of 3 keeps the NUL inside the string; built from the literal alone it
  // would end after "a".
  for (const std::string& value : {std::string("a\r\nInjected: 1"), std::string("a\nb"),
                                   std::string("a\0b", 3), std::string("del\x7f")}) {
    http::Request request("GET", parse(peer.url("/x")));
    // Added to the list directly, so the refusal seen here is the one made by send.
    request.headers.emplace_back("x-test", value);
    auto response = main_http_client().send(std::move(request));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, http::ErrorKind::invalid_request);
    // The message must name the header, so that the caller can tell which one was refused.
    EXPECT_NE(response.error().describe().find("x-test"), std::string::npos);
  }
  EXPECT_EQ(peer.hits("/x"), 0);
}

TEST_F(Transfers, APeerOutsideTheTrustedRootsIsRefused) {
  HttpsPeer peer;
  peer.reply("/x", PeerReply{});
  http::set_transport_overrides({});  // the system store does not know the test CA
  auto response = main_http_client().send(http::Request("GET", parse(peer.url("/x"))));
  ASSERT_FALSE(response);
  // A failed certificate check is reported as a network error. It happens in the handshake, before
  // any request is written, so the peer counts no hit.
  EXPECT_EQ(response.error().kind, http::ErrorKind::network);
  EXPECT_EQ(peer.hits("/x"), 0);
}

TEST_F(Transfers, ChunkedBodiesArePulledToTheirEnd) {
  HttpsPeer peer;
  PeerReply chunked;
  chunked.body = std::string(100000, 'c');
  chunked.chunked = true;
  peer.reply("/c", chunked);
  auto response = main_http_client().send(http::Request("GET", parse(peer.url("/c"))));
  ASSERT_TRUE(response);
  // A chunked answer announces no length, so callers must cope with the value being absent.
  EXPECT_FALSE(response->content_length());
  std::string body;
  while (true) {
    auto chunk = response->next_chunk();
    ASSERT_TRUE(chunk) << chunk.error().describe();
    // An empty chunk is the end of the body, not a pause; a failure arrives as an error instead.
    if (chunk->empty()) break;
    body.append(*chunk);
  }
  EXPECT_EQ(body, chunked.body);
}

TEST_F(Transfers, AnswersThatFrameTheirBodyTwoWaysFailTheTransfer) {
  // A row without a body expects send to fail with the refusal text, and the default text serves
  // the rows where two lengths disagree. Repeating the same length, as in "9" and "9, 9", is
  // accepted and counts as one length of 9.
  struct Case {
    const char* lengths;
    std::optional<std::string> body;  // none: refused
    const char* refusal = "the answer announces two different lengths";
  };
  const char* both = "the answer announces both a length and a transfer coding";
  const Case cases[] = {
      {"Content-Length: 5\r\nContent-Length: 9\r\n", std::nullopt},
      {"Content-Length: 9\r\nContent-Length: 5\r\n", std::nullopt},
      {"Content-Length: 5, 9\r\n", std::nullopt},
      {"Content-Length: 9\r\nX-Mark: 1\r\ncontent-length: 9, 9\r\n", "123456789"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 9\r\n", std::nullopt, both},
      {"content-length: 9\r\nX-Mark: 1\r\ntransfer-encoding: chunked\r\n", std::nullopt, both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lengths);
    // The body is always these nine bytes, which fits the one accepted row.
    testing::RawHttpsPeer raw(std::string("HTTP/1.1 200 OK\r\n") + c.lengths +
                              "Connection: close\r\n\r\n123456789");
    auto response = main_http_client().send(http::Request("GET", parse(raw.url("/t"))));
    if (!c.body) {
      // The refusal comes from send, before the caller is given a response whose body has no
      // certain end.
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, http::ErrorKind::network);
      EXPECT_EQ(response.error().detail, c.refusal);
      continue;
    }
    ASSERT_TRUE(response) << response.error().describe();
    EXPECT_EQ(response->content_length(), std::optional<std::uint64_t>(9));
    EXPECT_EQ(response->read_all(), *c.body);
  }
}

// The URL-policy client's limits for the head and for silence, shortened for one test.
struct PolicyLimits {
  // Both overrides are set each time, so leaving out idle also clears an idle override set
  // earlier.
  PolicyLimits(std::optional<std::chrono::milliseconds> head,
               std::optional<std::chrono::milliseconds> idle = std::nullopt) {
    set_policy_head_limit_override(head);
    set_policy_idle_limit_override(idle);
  }
  // Runs on an early return from a failed ASSERT too, so a shortened limit cannot leak into later
  // tests. It clears the overrides and does not restore earlier values, so these objects must not
  // be nested.
  ~PolicyLimits() {
    set_policy_head_limit_override(std::nullopt);
    set_policy_idle_limit_override(std::nullopt);
  }
  // A copy would clear the limits when it is destroyed, while the first object is still in use.
  PolicyLimits(const PolicyLimits&) = delete;
  PolicyLimits& operator=(const PolicyLimits&) = delete;
};

TEST_F(Transfers, TheStatusIsLibcurlsReadingOfTheStatusLine) {
  // Each peer answers and hangs up: an answer not taken as one would wait out the head limit.
  struct Case {
    const char* answer;
    std::uint16_t status;
  };
  // The rows hold a lower-case protocol name, a 101 that is itself the final answer, and an
  // interim 102 followed by a status line containing a colon, which must not be taken for a
  // header.
  const Case cases[] = {
      {"http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200},
      {"HTTP/1.1 101 Switching Protocols\r\nContent-Length: 2\r\n\r\nok", 101},
      {"HTTP/1.1 102 Processing\r\nX-Interim: 1\r\n\r\n"
       "Http/1.1 200 OK: at once\r\nContent-Length: 2\r\n\r\nok",
       200},
  };
  const PolicyLimits limits(20s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    testing::RawHttpsPeer raw(c.answer);
    http::Request request("GET", parse(raw.url("/s")));
    // The direct client is limited per request, whereas the policy client takes its limit from the
    // override above.
    request.head_timeout = 20s;
    auto response = main_http_client().send(std::move(request));
    ASSERT_TRUE(response) << response.error().describe();
    EXPECT_EQ(response->status(), c.status);
    // In the last row this also shows that X-Interim, from the 102, is dropped once the final head
    // arrives.
    EXPECT_EQ(response->headers(), (http::HeaderList{{"Content-Length", "2"}}));
    EXPECT_EQ(response->read_all().value_or("?"), "ok");

    // The URL-policy client takes the same head, and only a 2xx status as success.
    auto fetched = fetch_with_policy(new_host_allow_list({raw.origin()}, {}), raw.url("/s"), 100,
                                     accept_any_content_type);
    // 101 lies outside 2xx, so the guarded fetch turns into an error what the plain client just
    // returned as an answer.
    if (c.status == 101) {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error(), ipc::http_error(101));
    } else {
      ASSERT_TRUE(fetched) << fetched.error().message;
      auto body = read_body_capped(*fetched, 100);
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(std::string(body->begin(), body->end()), "ok");
    }
  }
}

// --- guarded fetching -----------------------------------------------------------------------

struct GuardedFetch : Trusted {
  HttpsPeer peer;
  // Only this peer's origin is listed, so any second peer a test starts is out of bounds unless
  // the test builds its own list.
  HostAllowList list() const { return new_host_allow_list({peer.origin()}, {}); }

  // The limit is used twice: fetch_with_policy compares it with the announced length, and
  // read_body_capped with the bytes that really arrive. Errors of either step come out the same
  // way. The default is 1 MiB.
  std::expected<host::Bytes, ipc::CommandError> fetch(const std::string& path,
                                                      std::uint64_t limit = 1 << 20) {
    auto response = fetch_with_policy(list(), peer.url(path), limit, accept_any_content_type);
    if (!response) return std::unexpected(response.error());
    return read_body_capped(*response, limit);
  }
};

std::string text(const host::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(GuardedFetch, RedirectsStayWithinTheFirstOriginAndStopAfterThree) {
  HttpsPeer other;
  other.reply("/elsewhere", PeerReply{.body = "other"});
  peer.reply("/final", PeerReply{.body = "arrived"});
  // From /three the path is /two, /one, /final: exactly three redirects, which is still allowed.
  // Starting at /four makes the same chain one too long.
  peer.redirect("/three", "/two");
  peer.redirect("/two", peer.url("/one"), 307);
  // A relative location without a slash; resolved against /one it gives /final.
  peer.redirect("/one", "final", 301);
  peer.redirect("/four", "/three", 308);
  peer.redirect("/cross", other.url("/elsewhere"));
  // Same host and port as the peer but plain http, so the scheme alone must be enough for a
  // refusal.
  peer.redirect("/downgrade", "http://127.0.0.1:" + std::to_string(peer.port()) + "/final");

  auto three = fetch("/three");
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_EQ(text(*three), "arrived");
  for (const char* refused : {"/four", "/cross", "/downgrade"}) {
    SCOPED_TRACE(refused);
    auto r = fetch(refused);
    // Too many redirects and a redirect to another origin give the same error, so callers cannot
    // tell them apart.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              ipc::make_error(ErrorCode::redirect_refused, "redirect to another host refused"));
  }
  EXPECT_EQ(other.hits("/elsewhere"), 0);
}

TEST_F(GuardedFetch, StatusOutside2xxIsAnHttpError) {
  peer.reply("/299", PeerReply{.status = 299, .body = "fine"});
  peer.reply("/304", PeerReply{.status = 304});
  peer.reply("/302", PeerReply{.status = 302});  // no location
  peer.reply("/500", PeerReply{.status = 500, .body = "broken"});
  EXPECT_EQ(text(fetch("/299").value()), "fine");
  // The 302 has no location to follow, so it ends as an ordinary HTTP error and not as a refused
  // redirect.
  for (int status : {302, 304, 500}) {
    SCOPED_TRACE(status);
    auto r = fetch("/" + std::to_string(status));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ipc::http_error(static_cast<std::uint16_t>(status)));
  }
  // No reply is set for this path, and the peer answers 404.
  EXPECT_EQ(fetch("/missing").error(), ipc::http_error(404));
}

TEST_F(GuardedFetch, LimitsApplyToTheAnnouncedLengthAndToTheBytesRead) {
  const std::uint64_t limit = 1000;
  // The limit is inclusive: 1000 bytes pass and 1001 do not, both with an announced length and
  // without.
  peer.reply("/exact", PeerReply{.body = std::string(limit, 'e')});
  // Announces more than the limit and then sends nothing: reading would hang.
  peer.reply("/announced", PeerReply{.body = "x", .announced_length = 1u << 30});
  peer.reply("/one-over", PeerReply{.body = std::string(limit + 1, 'o')});
  peer.reply("/chunked-exact", PeerReply{.body = std::string(limit, 'c'), .chunked = true});
  peer.reply("/chunked-over", PeerReply{.body = std::string(limit + 1, 'c'), .chunked = true});

  EXPECT_EQ(fetch("/exact", limit).value().size(), limit);
  EXPECT_EQ(fetch("/chunked-exact", limit).value().size(), limit);
  const auto too_large = ipc::make_error(ErrorCode::too_large, "larger than 1000 bytes");
  // Calling fetch_with_policy without reading the body shows that the announced length alone is
  // enough for the refusal.
  EXPECT_EQ(
      fetch_with_policy(list(), peer.url("/announced"), limit, accept_any_content_type).error(),
      too_large);
  EXPECT_EQ(
      fetch_with_policy(list(), peer.url("/one-over"), limit, accept_any_content_type).error(),
      too_large);
  // With no announced length the extra byte can only be noticed while reading, so this goes
  // through the helper that reads the body.
  EXPECT_EQ(fetch("/chunked-over", limit).error(), too_large);
}

// A heap buffer that notes the most it was asked to reserve beyond what it held.
class ReserveNotingBuffer final : public host::AnswerBuffer {
 public:
  std::expected<void, std::string> reserve(std::uint64_t total) override {
    // The inner min keeps the unsigned subtraction from wrapping: with 1000 bytes held and a total
    // of 600 the result is 0. With 0 held and 600 asked for it is 600.
    most_ahead = std::max(most_ahead, total - std::min(total, heap_.size()));
    return heap_.reserve(total);
  }
  std::expected<void, std::string> append(std::span<const std::uint8_t> bytes) override {
    return heap_.append(bytes);
  }
  // The real work, here and in the other overrides, is passed on to the heap buffer, so reads
  // behave as they would without the measuring.
  std::expected<std::size_t, std::string> append_from(int fd, std::size_t most) override {
    return heap_.append_from(fd, most);
  }
  std::uint64_t size() const override { return heap_.size(); }
  host::Bytes take_bytes() override { return heap_.take_bytes(); }

  std::uint64_t most_ahead = 0;

 private:
  host::HeapAnswerBuffer heap_;
};

TEST_F(GuardedFetch, AnAnnouncedLengthIsReservedOnlyUpToABound) {
  // The bound is 16 MiB and the limit 256 MiB. The short peer announces 209715200 bytes, or 200
  // MiB, which passes the limit but is far above the bound, so an unchecked announcement would
  // show in the reserved figure.
  constexpr std::uint64_t kBound = 16 << 20;
  constexpr std::uint64_t kLimit = 256 << 20;
  // The length of a body that is all there, and of one that ends after three bytes.
  peer.reply("/whole", PeerReply{.generated_bytes = kBound + 1});
  testing::RawHttpsPeer short_body(
      "HTTP/1.1 200 OK\r\nContent-Length: 209715200\r\nConnection: close\r\n\r\nxyz");
  peer.reply("/small", PeerReply{.body = std::string(1000, 's')});
  const struct {
    std::string url;
    std::uint64_t reserved;
    std::optional<std::uint64_t> read;  // the bytes read, or none for a failure
  } cases[] = {
      {peer.url("/whole"), kBound, kBound + 1},
      {short_body.url("/short"), kBound, std::nullopt},
      {peer.url("/small"), 1000, 1000},
  };
  // Two peers serve the rows, so both origins have to be listed.
  const auto hosts = new_host_allow_list({peer.origin(), short_body.origin()}, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = fetch_with_policy(hosts, c.url, kLimit, accept_any_content_type);
    ASSERT_TRUE(response) << response.error().message;
    ReserveNotingBuffer body;
    auto read = read_body_into(*response, kLimit, body);
    // Checked before the outcome of the read, so the bound is also verified for the body that
    // breaks off after three bytes.
    EXPECT_EQ(body.most_ahead, c.reserved);
    if (!c.read) {
      ASSERT_FALSE(read);
      // A connection that closes before the announced length is reached is an error, not a shorter
      // body.
      EXPECT_EQ(read.error(), ipc::make_error(ErrorCode::network, "could not reach the server"));
      continue;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(body.size(), *c.read);
  }
}

TEST_F(GuardedFetch, ThePredicateSeesOnlyPlainContentTypes) {
  struct Case {
    std::string header_line;
    std::optional<std::string> seen;
  };
  // The predicate gets no type when the header is absent or holds a DEL or non-ASCII byte. The
  // literal with \x7f is split because the following "a" is a hex digit and would be read as part
  // of the escape.
  const Case cases[] = {
      {"Content-Type: application/json\r\n", "application/json"},
      {"", std::nullopt},
      {"Content-Type: text/pl\x7f"
       "ain\r\n",
       std::nullopt},
      {"Content-Type: text/\xc3\xa9\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header_line);
    testing::RawHttpsPeer raw("HTTP/1.1 200 OK\r\n" + c.header_line +
                              "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    const auto hosts = new_host_allow_list({"https://127.0.0.1:" + std::to_string(raw.port())}, {});
    // Two levels: the outer one is empty until the predicate runs, and the inner one is empty if
    // it ran without a type.
    std::optional<std::optional<std::string>> seen;
    auto r = fetch_with_policy(hosts, raw.url("/t"), 100, [&](auto type) {
      // Both branches have the inner optional type, so a missing type still fills the outer level.
      // Assigning a bare nullopt would empty it and look as if the predicate had not been called.
      seen = type ? std::optional<std::string>(*type) : std::nullopt;
      // Rejecting every type ends each row with the same content-type error, so only what the
      // predicate saw differs.
      return false;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ipc::make_error(ErrorCode::bad_content_type, "unexpected content type"));
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, c.seen);
  }
}

TEST_F(GuardedFetch, SendsTheUserAgentAndTheParsersSerialization) {
  peer.reply("/a b/c", PeerReply{.body = "ok"});
  // The parser drops "/./", cancels "x/..", encodes the space as %20 and the quotes as %22, and
  // the fragment is not sent. The peer looks replies up by the decoded path, "/a b/c".
  ASSERT_TRUE(fetch("/./a b/x/../c?q=\"1\"#frag"));
  auto seen = peer.last_request("/a b/c");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->target, "/a%20b/c?q=%221%22");
  EXPECT_EQ(seen->header("user-agent"), "velmo-desktop/0.1.11");
}

TEST_F(GuardedFetch, HostEntriesAreReachedByName) {
  HttpsPeer named(HttpsPeer::Options{{"cdn.storage.velmo.test"}});
  named.reply("/m.png", PeerReply{.body = "png"});
  // This replaces the overrides from SetUp as a whole, so the CA must be given again. The second
  // part is in libcurl's connect-to form: connections for the name on port 443 go to the loopback
  // port instead, while the URL and the certificate check keep the name.
  http::set_transport_overrides(
      {testing::test_ca_pem(),
       {"cdn.storage.velmo.test:443:127.0.0.1:" + std::to_string(named.port())}});
  // Host patterns go in the second list, and the leading wildcard is what lets the cdn name match.
  const auto hosts = new_host_allow_list({}, {"*.storage.velmo.test"});
  auto response = fetch_with_policy(hosts, "https://cdn.storage.velmo.test/m.png", 100,
                                    accept_any_content_type);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(text(read_body_capped(*response, 100).value()), "png");
}

TEST_F(GuardedFetch, ConnectFailuresAreTimeoutOrNetwork) {
  testing::SilentListener silent;
  const std::string silent_origin = "https://127.0.0.1:" + std::to_string(silent.port());
  const std::string closed_origin = "https://127.0.0.1:" + std::to_string(testing::closed_port());
  const auto hosts = new_host_allow_list({silent_origin, closed_origin}, {});

  // A copy of the policy client's own options with only the connect limit changed, so the rest of
  // its behavior is still what is being tested.
  http::ClientOptions impatient = policy_client_options();
  impatient.connect_timeout = 300ms;
  const http::Client client(impatient);
  auto stalled =
      fetch_with_policy(client, hosts, silent_origin + "/x", 100, accept_any_content_type);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), ipc::make_error(ErrorCode::timeout, "the request timed out"));

  // Nothing listens on this port, so the attempt fails outright, and that is told apart from the
  // timeout above.
  auto refused = fetch_with_policy(hosts, closed_origin + "/x", 100, accept_any_content_type);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ipc::make_error(ErrorCode::network, "could not reach the server"));
}

TEST_F(GuardedFetch, AHeadNotCompleteWithinItsLimitEndsTheFetch) {
  const PolicyLimits limits(500ms);
  using Raw = testing::RawHttpsPeer;
  // A limit that each new line restarted would never pass for the trickling peers.
  const struct {
    const char* name;
    std::unique_ptr<Raw> peer;
  } cases[] = {
      {"no head at all", std::make_unique<Raw>("", Raw::Then::hold)},
      {"half a head",
       std::make_unique<Raw>("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", Raw::Then::hold)},
      {"interim answers", std::make_unique<Raw>("", "HTTP/1.1 102 Processing\r\n\r\n", 100ms)},
      {"header lines", std::make_unique<Raw>("HTTP/1.1 200 OK\r\n", "X-More: 1\r\n", 100ms)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    // Run on another thread so that a head limit that does not work fails the test after 30
    // seconds instead of hanging it.
    auto pending = std::async(std::launch::async, [&] {
      return fetch_with_policy(new_host_allow_list({c.peer->origin()}, {}), c.peer->url("/h"), 100,
                               accept_any_content_type, stop.get_token());
    });
    if (pending.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the head limit did not end the fetch";
      // Without this the get below could block for good, since the fetch would have nothing left
      // to end it.
      stop.request_stop();
    }
    auto fetched = pending.get();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), ipc::make_error(ErrorCode::timeout, "the request timed out"));
  }
}

TEST_F(GuardedFetch, ADescriptorShortageIsNamedAsSuch) {
  if (testing::kSanitizerNeedsSpareDescriptors) {
    GTEST_SKIP() << "UBSan's vptr check needs descriptors of its own";
  }
  peer.reply("/x", PeerReply{.body = "x"});
  // A client of its own: no pooled connection or handle may spare the fetch its socket.
  const http::Client client(policy_client_options());
  // Given a placeholder error so that it can be declared outside the block and still hold the
  // result once the descriptors are free again.
  std::expected<http::Response, ipc::CommandError> fetched = std::unexpected(ipc::CommandError{});
  {
    testing::DescriptorsUsedUp used_up;
    // EMFILE means that the process has reached its own descriptor limit. Checking it first makes
    // sure that the shortage is real before the fetch is judged.
    ASSERT_EQ(used_up.refusal(), EMFILE);
    fetched = fetch_with_policy(client, list(), peer.url("/x"), 100, accept_any_content_type);
  }
  ASSERT_FALSE(fetched);
  // Reported as a local io error and not as an unreachable server, even though the fetch failed
  // while connecting.
  EXPECT_EQ(fetched.error(), ipc::make_error(ErrorCode::io, "too many open files"));
  // With descriptors to spare the same fetch goes through.
  auto again = fetch_with_policy(client, list(), peer.url("/x"), 100, accept_any_content_type);
  ASSERT_TRUE(again) << again.error().message;
}

}  // namespace
}  // namespace velmo::backend
