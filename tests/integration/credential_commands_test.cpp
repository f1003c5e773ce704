// The credential commands as the page calls them, on the real start-up with the in-memory store.

#include <gtest/gtest.h>

#include "host/headless/fake_credential_store.h"
#include "hosted_app.h"

namespace velmo::backend {
namespace {

using core::Json;

// Runs the session-record and API-key commands by name with JSON arguments on one hosted app, and
// compares answers and error forms exactly. The steps share the app's in-memory store, so each
// read depends on the write or clear before it. The injected open failure comes after the steps
// that need a working store, and the host's log is searched last, once every command has run.
TEST(CredentialCommands, AnswerInTheirFormsThroughTheDispatcher) {
  testing::TempHome home;
  testing::HostedApp hosted;
  const std::string origin = "https://api.velmo.test";
  const Json record = {{"refreshToken", "rt"}, {"expiresAt", 5}, {"accountId", "ab"}};

  EXPECT_EQ(hosted.invoke("session_refresh_write", {{"origin", origin}, {"record", record}}).value,
            Json());
  auto read = hosted.invoke("session_refresh_read", {{"origin", origin}});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value.dump(), R"({"refreshToken":"rt","expiresAt":5,"accountId":"ab"})");
  EXPECT_TRUE(hosted.invoke("session_refresh_clear", {{"origin", origin}}).ok());
  EXPECT_EQ(hosted.invoke("session_refresh_read", {{"origin", origin}}).value, Json());

  auto refused = hosted.invoke("session_refresh_write", {{"origin", origin}, {"record", nullptr}});
  ASSERT_TRUE(refused.err());
  EXPECT_EQ(refused.value,
            (Json{{"code", "invalid_argument"},
                  {"message", "A session record is {refreshToken, expiresAt, accountId}"}}));

  EXPECT_TRUE(hosted.invoke("store_api_key", {{"namespace", origin}, {"value", "k-1"}}).ok());
  EXPECT_EQ(hosted.invoke("read_api_key", {{"namespace", origin}}).value, Json("k-1"));
  // A null value removes the key, so the next read answers null and not an empty string.
  EXPECT_TRUE(hosted.invoke("store_api_key", {{"namespace", origin}, {"value", nullptr}}).ok());
  EXPECT_EQ(hosted.invoke("read_api_key", {{"namespace", origin}}).value, Json());

  hosted.host().credentials().fail("open", host::CredentialFailure::other);
  auto closed = hosted.invoke("read_api_key", {{"namespace", origin}});
  ASSERT_TRUE(closed.err());
  EXPECT_EQ(closed.value, Json("Could not open the system credential store"));
  // The trailing slash is the only difference from the accepted origin: it is refused, not
  // trimmed.
  auto bad_origin = hosted.invoke("session_refresh_clear", {{"origin", origin + "/"}});
  EXPECT_EQ(bad_origin.value,
            (Json{{"code", "invalid_argument"}, {"message", "Invalid Velmo server"}}));

  // What the host saw names targets only.
  for (const auto& call : hosted.host().log().calls_of("credentials")) {
    // This is a plain substring search, so neither the origin nor a target name used here may
    // itself contain "rt".
    EXPECT_EQ(call.args.dump().find("rt"), std::string::npos);
    EXPECT_EQ(call.args.dump().find("k-1"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmo::backend
