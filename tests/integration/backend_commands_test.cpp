// The backend commands as the page calls them, on the real start-up, against loopback peers.

#include <gtest/gtest.h>

#include "backend/http/http.h"
#include "core/runtime.h"
#include "hosted_app.h"
#include "https_peer.h"

namespace velmo::backend {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::HttpsPeer;
using testing::PeerReply;

// Runs commands by name on a hosted app and checks both the JSON they answer with and the requests
// that reach a loopback HTTPS peer. The ok and err helpers invoke a command and expect success or
// failure, and hand back the answer either way. Tests that send api_request to the peer first pass
// its origin to configure_api_origins, because a URL outside the configured origins is refused.
// The test CA is installed around each test body, so the app's own client accepts the peer's
// certificate.
struct BackendCommands : ::testing::Test {
  // GoogleTest calls this after the members below are built, so the app and the peer already exist
  // when the CA is installed. Nothing may be sent to the peer from a constructor.
  void SetUp() override { http::set_transport_overrides({testing::test_ca_pem(), {}}); }
  void TearDown() override { http::set_transport_overrides({}); }

  // The check is an EXPECT, so a failed command is reported with its answer but the test runs on
  // with the error value in hand.
  Json ok(const std::string& command, Json args) {
    auto answer = hosted.invoke(command, std::move(args));
    EXPECT_TRUE(answer.ok()) << command << ": " << answer.value.dump();
    return answer.value;
  }
  Json err(const std::string& command, Json args) {
    auto answer = hosted.invoke(command, std::move(args));
    EXPECT_TRUE(answer.err()) << command << ": " << answer.value.dump();
    return answer.value;
  }

  // Declared before hosted, so it is built first and outlives the app, which is destroyed while
  // the home still exists.
  testing::TempHome home;
  testing::HostedApp hosted;
  HttpsPeer peer;
};

// The steps build on each other: the first call fixes the origins for this app, and the later ones
// show which repeats are accepted and which are refused.
TEST_F(BackendCommands, OriginsAreConfiguredOnceAndWarmedOnce) {
  peer.reply("/health/live", PeerReply{.body = "live"});
  const Json origins = Json::array({peer.origin()});

  EXPECT_EQ(ok("configure_api_origins", {{"origins", origins}}), Json());
  // The command's answer does not wait for the warm-up request, so the test has to.
  ASSERT_TRUE(peer.wait_for_hits("/health/live", 1, 60s));
  // The extra path is accepted because only the origin part is compared, which makes this a repeat
  // of the first call and not a change.
  EXPECT_EQ(ok("configure_api_origins", {{"origins", Json::array({peer.origin() + "/path"})}}),
            Json());
  EXPECT_EQ(err("configure_api_origins", {{"origins", Json::array({"https://api.other.test"})}}),
            Json("API origins are already configured"));
  // Origins are already set here, yet the answer is about the http scheme: each origin is
  // validated before the check for an earlier configuration.
  EXPECT_EQ(err("configure_api_origins", {{"origins", Json::array({"http://api.x"})}}),
            Json("origin not allowed: http://api.x"));

  hosted.app().runtime().wait_idle();  // any second warm-up would have run by now
  EXPECT_EQ(peer.hits("/health/live"), 1);
  const auto warm = peer.last_request("/health/live");
  EXPECT_EQ(warm->method, "GET");
}

// The peer sends seven headers and five come back; Set-Cookie and X-Other must not reach the page.
TEST_F(BackendCommands, ApiRequestsCarryTheClientHeadersAndForwardFiveAnswerHeaders) {
  peer.reply("/v1/items", PeerReply{.status = 201,
                                    .headers = {{"Content-Type", "application/json"},
                                                {"ETag", "\"v1\""},
                                                {"Retry-After", "3"},
                                                {"X-Request-Id", "req-7"},
                                                {"Cache-Control", "no-store"},
                                                {"Set-Cookie", "s=1"},
                                                {"X-Other", "o"}},
                                    .body = "{\"id\":1}"});
  ok("configure_api_origins", {{"origins", Json::array({peer.origin()})}});
  // The capabilities are given as b, a, b and reach the peer as "a,b": sorted, with the duplicate
  // removed.
  ok("configure_client_context", {{"surface", "desktop"},
                                  {"platform", "linux"},
                                  {"capabilities", {"b", "a", "b"}},
                                  {"ui", "theme=dark"}});

  // The lower-case method arrives as POST, and with both a bearer and an apiKey given, the
  // Authorization header carries the bearer.
  const Json answer = ok("api_request", {{"method", "post"},
                                         {"url", peer.url("/v1/items")},
                                         {"bearer", "tok"},
                                         {"apiKey", "ignored"},
                                         {"body", {{"name", "x"}}},
                                         {"headers", {{"If-Match", "\"v0\""}}}});
  // Comparing the dumped text also pins the key order: status, body, headers, and inside headers
  // lower-case names in alphabetical order, not the order the peer sent them in.
  EXPECT_EQ(answer.dump(),
            R"({"status":201,"body":"{\"id\":1}","headers":{"cache-control":"no-store",)"
            R"("content-type":"application/json","etag":"\"v1\"","retry-after":"3",)"
            R"("x-request-id":"req-7"}})");

  const auto seen = peer.last_request("/v1/items");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->body, R"({"name":"x"})");
  EXPECT_EQ(seen->header("content-type"), "application/json");
  EXPECT_EQ(seen->header("authorization"), "Bearer tok");
  EXPECT_EQ(seen->header("x-velmo-client-surface"), "desktop");
  EXPECT_EQ(seen->header("x-velmo-client-platform"), "linux");
  EXPECT_EQ(seen->header("x-velmo-client-version"), "0.1.11");
  EXPECT_EQ(seen->header("x-velmo-client-capabilities"), "a,b");
  EXPECT_EQ(seen->header("x-velmo-client-ui"), "theme=dark");
  EXPECT_EQ(seen->header("if-match"), "\"v0\"");
}

TEST_F(BackendCommands, ApiRequestsReturnRedirectsAndErrorStatusesAsAnswers) {
  HttpsPeer elsewhere;
  elsewhere.reply("/target", PeerReply{});
  peer.redirect("/moved", elsewhere.url("/target"));
  // The byte 0xff is not valid UTF-8 and cannot stand in a JSON string, so it comes back as
  // U+FFFD, the three bytes EF BF BD.
  peer.reply("/gone", PeerReply{.status = 500, .body = "\xff oops"});
  ok("configure_api_origins", {{"origins", Json::array({peer.origin()})}});

  const Json moved = ok("api_request", {{"method", "GET"}, {"url", peer.url("/moved")}});
  EXPECT_EQ(moved["status"], 302);
  // The 302 is handed to the page as it is; following it would have left a hit on the second peer.
  EXPECT_EQ(elsewhere.hits("/target"), 0);

  const Json gone = ok("api_request", {{"method", "GET"}, {"url", peer.url("/gone")}});
  EXPECT_EQ(gone["status"], 500);
  EXPECT_EQ(gone["body"], "\xef\xbf\xbd oops");
  EXPECT_FALSE(peer.last_request("/gone")->header("authorization"));
  EXPECT_FALSE(peer.last_request("/gone")->header("content-type"));
}

TEST_F(BackendCommands, ApiRequestsThatMustNotGoOutDoNot) {
  peer.reply("/x", PeerReply{});
  ok("configure_api_origins", {{"origins", Json::array({peer.origin()})}});

  const Json injected = err(
      "api_request", {{"method", "GET"}, {"url", peer.url("/x")}, {"bearer", "tok\r\nX-Evil: 1"}});
  ASSERT_TRUE(injected.is_string());
  EXPECT_NE(injected.get<std::string>().find("Authorization"), std::string::npos);
  // The error names the header at fault but must not repeat its value, which may hold a
  // credential.
  EXPECT_EQ(injected.get<std::string>().find("X-Evil"), std::string::npos);

  EXPECT_EQ(err("api_request", {{"method", "GET"}, {"url", "https://api.elsewhere.test/x"}}),
            Json("host not allowed"));
  // Same host as the peer but port 1, so the port counts in the comparison as well.
  EXPECT_EQ(err("api_request", {{"method", "GET"}, {"url", "https://127.0.0.1:1/x"}}),
            Json("host not allowed"));
  EXPECT_EQ(err("api_request", {{"method", "GE T"}, {"url", peer.url("/x")}}),
            Json("invalid method: GE T"));
  EXPECT_EQ(peer.hits("/x"), 0);
}

TEST_F(BackendCommands, DroppedPageHeadersAreNamedOnStandardError) {
  peer.echo_headers("/echo");
  ok("configure_api_origins", {{"origins", Json::array({peer.origin()})}});

  ::testing::internal::CaptureStderr();
  const Json answer = ok(
      "api_request",
      {{"method", "GET"},
       {"url", peer.url("/echo")},
       {"headers",
        {{"Cookie", "secret"}, {"content-type", "text/plain"}, {"x-velmo-client-ui", "page=1"}}}});
  const std::string err_text = ::testing::internal::GetCapturedStderr();
  // Visited in byte order of the names as the page wrote them: "Cookie" before "content-type".
  EXPECT_NE(err_text.find("[velmo proxy] dropped request headers: cookie, content-type\n"),
            std::string::npos)
      << err_text;
  // Only the names of dropped headers may be written out, not their values.
  EXPECT_EQ(err_text.find("secret"), std::string::npos);

  const Json seen = Json::parse(answer["body"].get<std::string>());
  EXPECT_FALSE(seen.contains("cookie"));
  EXPECT_EQ(seen["x-velmo-client-ui"], "page=1");
  // This test does not call configure_client_context, so the surface header goes out with its
  // default.
  EXPECT_EQ(seen["x-velmo-client-surface"], "web");
}

TEST_F(BackendCommands, DeviceLabelNamesThePlatform) {
  const Json label = ok("device_label", Json::object());
  ASSERT_TRUE(label.is_string());
  // Only the start is fixed; the rest of the label is left open.
  EXPECT_TRUE(label.get<std::string>().starts_with("linux")) << label;
}

}  // namespace
}  // namespace velmo::backend
