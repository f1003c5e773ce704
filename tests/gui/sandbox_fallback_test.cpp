// Where bubblewrap cannot make namespaces (here: the program runs unprivileged in a user namespace
// that allows no further ones), the program says why on one line and starts with the web process
// unsandboxed.
// Run under `xvfb-run -a dbus-run-session --` with NO_AT_BRIDGE=1.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "program_run.h"

namespace velmo::gui {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBubblewrap = "/usr/bin/bwrap";
// Inside this one the program is a user without capabilities who may make no user namespace,
// as where the kernel allows none to unprivileged users; its own bubblewrap runs fail there.
const std::vector<std::string> kNoNamespaces = {
    "--dev-bind", "/",     "/",    "--unshare-user",   "--uid",
    "1000",       "--gid", "1000", "--disable-userns", "--die-with-parent",
    "--"};

TEST(SandboxFallback, WithoutNamespacesTheProgramSaysWhyAndThePageStillRuns) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  // The test's own namespace needs what the program's sandbox would.
  core::SpawnOptions probe;
  probe.program = kBubblewrap;
  probe.args = kNoNamespaces;
  probe.args.push_back("/bin/true");
  probe.env = core::current_environment();
  probe.in = probe.out = probe.err = core::Stdio::null;
  auto probed = core::spawn_process(probe);
  if (!probed || probed->wait().value_or(-1) != 0) {
    GTEST_SKIP() << "bubblewrap cannot make a user namespace without further ones here";
  }

  RunHome run;
  ProgramRun program(launched_by(program_options(run.environment()), kBubblewrap, kNoNamespaces));
  ASSERT_TRUE(program.started()) << program.err;
  // The page's first report needs the web process, the bridge and a command round trip.
  ASSERT_TRUE(program.reported("desktop start"))
      << "the page never reported its start" << program.logs();

  const std::string& err = program.err;
  const std::string said = "velmo: the web process runs without its sandbox: ";
  const auto at = err.find(said);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(line.find(std::string(kBubblewrap) + " failed"), std::string::npos) << line;
  EXPECT_EQ(err.find(said, at + 1), std::string::npos) << "said more than once:\n" << err;
}

}  // namespace
}  // namespace velmo::gui
