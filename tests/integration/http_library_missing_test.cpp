// The commands that make requests, on the real start-up, when libcurl cannot be loaded: ctest
// runs this program with LD_LIBRARY_PATH at a folder whose libcurl.so.4 is no library. The
// reason is said once on standard error.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "hosted_app.h"

namespace velmo::backend {
namespace {

using core::Json;

TEST(HttpLibraryMissing, RequestsFailInTheirCommandsOwnFormNamingTheLibrary) {
  // Without the stand-in in the way every case below would talk to a closed port instead.
  void* found = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  ASSERT_EQ(found, nullptr) << "run by ctest, with LD_LIBRARY_PATH at the stand-in";

  ::testing::internal::CaptureStderr();
  testing::TempHome home;
  testing::HostedApp hosted;
  // Nothing listens there, and nothing is sent: no transfer gets that far.
  const std::string origin = "https://127.0.0.1:9";
  ASSERT_TRUE(hosted.invoke("configure_api_origins", {{"origins", Json::array({origin})}}).ok());

  // The commands that answer in text say why; the others keep to their fixed words.
  const std::string library = "failed: cannot load libcurl.so.4: ";
  const Json unreachable = {{"code", "network"}, {"message", "could not reach the server"}};
  struct Case {
    const char* command;
    Json args;
    Json error;
  };
  const Case cases[] = {
      {"api_request",
       {{"method", "GET"}, {"url", origin + "/v1/x"}},
       "request to " + origin + "/v1/x " + library},
      {"api_stream",
       {{"url", origin + "/v1/s"}, {"body", {{"q", 1}}}, {"onEvent", {{"__channel", "s"}}}},
       "request to " + origin + "/v1/s " + library},
      {"api_event_stream",
       {{"url", origin + "/v1/e"}, {"onEvent", {{"__channel", "e"}}}},
       unreachable},
      {"fetch_bytes", {{"url", origin + "/v1/b"}}, "network: could not reach the server"},
      {"fetch_skill_source",
       {{"url", "https://raw.githubusercontent.com/x/skill.md"}},
       unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answer = hosted.invoke(c.command, c.args);
    ASSERT_TRUE(answer.err()) << answer.value.dump();
    if (c.error.is_string() && c.error.get<std::string>().ends_with(library)) {
      ASSERT_TRUE(answer.value.is_string()) << answer.value.dump();
      EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.error.get<std::string>()))
          << answer.value.dump();
    } else {
      EXPECT_EQ(answer.value, c.error);
    }
  }

  // Whatever the commands answer, standard error names the library, once.
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string line = "velmo: no request can reach a server: cannot load libcurl.so.4: ";
  const auto at = said.find(line);
  EXPECT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find(line, at + 1), std::string::npos) << "said more than once:\n" << said;
}

}  // namespace
}  // namespace velmo::backend
