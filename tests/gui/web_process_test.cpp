// The web process and the page it shows, each case in a run of the program of its own: a web
// process that dies at every load, the main frame sent to about:blank, and the sandbox of a user
// without privileges.
// Run under `xvfb-run -a dbus-run-session --` with NO_AT_BRIDGE=1.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/process.h"
#include "program_run.h"
#include "sandbox_check.h"

namespace velmo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Whether the web process has the page extension mapped: it runs, and WebKit has taken its
// start (an end before that is one WebKit does not survive).
bool loaded_the_extension(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with("/libvelmo-bridge.so")) return true;
  }
  return false;
}

class WebProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  }
};

// Killed at every load, the web process is started again twice; then the window holds a
// message whose Reload button has the focus, and Return there brings the page back.
TEST_F(WebProcess, OneKilledAtEveryLoadIsRestartedAFewTimesThenWaitsForTheUser) {
  RunHome run;
  ProgramRun program(program_options(run.environment()));
  ASSERT_TRUE(program.started()) << program.logs();
  const std::string& out = program.out;
  const std::string& err = program.err;
  std::set<pid_t> killed;
  const std::string stopped = "velmo: the web process ended (crash) too often";
  program.read_until(
      [&] {
        for (const pid_t pid : web_processes_under(program.child.pid())) {
          if (!killed.contains(pid) && loaded_the_extension(pid)) {
            killed.insert(pid);
            ::kill(pid, SIGKILL);
          }
        }
        return err.find(stopped) != std::string::npos || killed.size() > 8;
      },
      120s);
  ASSERT_NE(err.find(stopped), std::string::npos)
      << "killed " << killed.size() << " web processes" << program.logs();
  // Three ends: two reloads, then the stop.
  EXPECT_EQ(count_of(err, "velmo: the web process ended"), 3u) << err;
  EXPECT_EQ(count_of(err, "; reloading the page"), 2u) << err;
  EXPECT_LE(killed.size(), 4u);

  const std::string started = "\"check\":\"desktop start\"";
  const std::size_t starts = count_of(out, started);
  core::SpawnOptions press;
  press.program = "/usr/bin/timeout";
  press.args = {"60",          "xdotool",
                "search",      "--sync",
                "--all",       "--onlyvisible",
                "--pid",       std::to_string(program.child.pid()),
                "--classname", "^ai\\.tarnex\\.velmo$",
                "windowfocus", "--sync",
                "key",         "Return"};
  press.env = core::current_environment();
  press.in = press.out = press.err = core::Stdio::null;
  auto pressed = core::spawn_process(press);
  ASSERT_TRUE(pressed) << pressed.error();
  EXPECT_EQ(core::exit_code_of(pressed->wait().value_or(-1)), 0) << "xdotool found no window";
  const bool back = program.read_until([&] { return count_of(out, started) > starts; }, 120s);
  EXPECT_TRUE(back) << "the page did not come back on Return" << program.logs();
  EXPECT_EQ(err.find("after a pause"), std::string::npos) << err;
}

TEST_F(WebProcess, TheMainFrameSentToAboutBlankComesBackToThePage) {
  RunHome run;
  ProgramRun program(program_options(run.environment({}, "about")));
  ASSERT_TRUE(program.started()) << program.logs();
  EXPECT_TRUE(program.reported("back from about:blank")) << program.logs();
  EXPECT_NE(program.err.find("velmo: refused a navigation away from the app to about:blank"),
            std::string::npos)
      << program.err;
}

// For root bubblewrap makes no user namespace, so a root run shows nothing of this: the program
// runs as uid 65534 then.
TEST_F(WebProcess, ForAnUnprivilegedUserItRunsInAUserNamespaceOfItsOwnWithoutCapabilities) {
  RunHome run;
  const fs::path& home = run.home.path();
  for (const std::string& failed : {seed_media_cache(home), plant_private_files(home)}) {
    ASSERT_EQ(failed, "");
  }
  const auto options = unprivileged(run, program_options(run.environment()));
  ASSERT_TRUE(options) << options.error();
  ProgramRun program(*options);
  const bool started = program.reported("desktop start");
  const auto checked = check_web_process_sandbox(program.child.pid(), home, true);
  ASSERT_TRUE(started) << "the page never reported its start" << program.logs();
  EXPECT_TRUE(checked) << checked.error() << program.logs();
  // The program's own lines about the sandbox, not the word in a path another line names.
  for (const char* line :
       {"velmo: the web process runs without its sandbox", "velmo: the sandbox cannot contain"}) {
    EXPECT_EQ(program.err.find(line), std::string::npos) << program.err;
  }
}

// Links where the media cache root and the media registry's folder belong give way to folders of
// the program's own before the web process starts: the sandbox shows it nothing of what they
// named, nothing is written there, and the page starts.
TEST_F(WebProcess, LinksAtItsOwnFoldersShowTheSandboxNothingOfWhatTheyName) {
  RunHome run;
  const fs::path& home = run.home.path();
  const fs::path cache = run.own_cache();
  const fs::path named[] = {home / "private-media", home / "private-registry"};
  const fs::path links[] = {cache / "editor-media", cache / "gstreamer-1.0"};
  for (std::size_t i = 0; i < std::size(links); ++i) {
    fs::create_directories(named[i]);
    std::ofstream(named[i] / "secret.txt") << "private";
    fs::create_directories(links[i].parent_path());
    fs::create_directory_symlink(named[i], links[i]);
  }
  const auto options = unprivileged(run, program_options(run.environment()));
  ASSERT_TRUE(options) << options.error();
  ProgramRun program(*options);
  const bool started = program.reported("desktop start");
  std::string fault;
  int looked_at = 0;
  for (const pid_t pid : web_processes_under(program.child.pid())) {
    const fs::path root = "/proc/" + std::to_string(pid) + "/root";
    std::string seen;
    for (std::size_t i = 0; i < std::size(links); ++i) {
      for (const fs::path& secret : {links[i] / "secret.txt", named[i] / "secret.txt"}) {
        if (seen.empty() && fs::exists(root / secret.relative_path())) seen = secret.string();
      }
    }
    std::error_code ec;
    // A process that ended meanwhile proves nothing either way.
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).empty()) continue;
    ++looked_at;
    if (fault.empty() && !seen.empty())
      fault = "web process " + std::to_string(pid) + " sees " + seen;
  }
  // Stopped before its folders are looked at.
  program.child.kill_tree();
  (void)program.child.wait();
  ASSERT_TRUE(started) << "the page never reported its start" << program.logs();
  EXPECT_GT(looked_at, 0) << "no web process found under the program";
  EXPECT_EQ(fault, "") << program.logs();
  for (std::size_t i = 0; i < std::size(links); ++i) {
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(links[i]))) << links[i];
    EXPECT_EQ(std::distance(fs::directory_iterator(named[i]), fs::directory_iterator()), 1)
        << named[i];
  }
}

}  // namespace
}  // namespace velmo::gui
