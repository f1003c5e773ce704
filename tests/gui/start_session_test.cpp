// Starts on sessions as a user may leave them: a bus address whose folder is gone, base folders
// given as relative paths, a runtime folder that is gone or another user's, something else at the
// instance folder's name, no runtime folder and a cache cleaner. The program starts and shows its
// window, keeps one tree of folders beneath the home, stays the one instance and keeps its own
// name as the process's.
// Run under `xvfb-run -a dbus-run-session --` with NO_AT_BRIDGE=1.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app_folders.h"
#include "core/process.h"
#include "program_run.h"

namespace velmo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home with a work folder to start from.
struct SessionHome : RunHome {
  SessionHome() { fs::create_directories(home / "work"); }
};

// A run from the home's work folder with `set` over the usual environment, given `args`.
core::SpawnOptions from_work(const SessionHome& run, const Overrides& set = {},
                             const std::vector<std::string>& args = {}) {
  return program_options(run.environment(set), run.home / "work", args);
}

// WebKit's D-Bus proxy binds the bus socket's folder in a sandbox of its own; where the folder is
// gone (a terminal left from an ended login) the program says why on one line and runs the web
// process unsandboxed, as for the sandbox's other refusals.
TEST(StartSession, UnderABusAddressInAMissingFolderTheWindowShows) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  SessionHome run;
  const fs::path gone = run.home / "ended-login";
  ProgramRun program(
      from_work(run, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + gone.string() + "/bus"}}));
  ASSERT_TRUE(program.shown()) << "the window never showed" << program.logs();

  const std::string said = "velmo: the web process runs without its sandbox: ";
  const auto at = program.err.find(said);
  ASSERT_NE(at, std::string::npos) << program.err;
  const std::string line = program.err.substr(at, program.err.find('\n', at) - at);
  EXPECT_NE(line.find("the session bus's folder " + gone.string() + ": "), std::string::npos)
      << line;
  EXPECT_EQ(program.err.find(said, at + 1), std::string::npos) << "said more than once:\n"
                                                               << program.err;
}

// Relative base folders are no base folders: the program's files and those the libraries keep for
// it all go beneath the home, and nothing beneath the working folder.
TEST(StartSession, RelativeBaseFoldersGiveOneTreeBeneathTheHome) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  SessionHome run;
  const fs::path work = run.home / "work";
  ProgramRun program(from_work(run, {{"XDG_DATA_HOME", "relative/data"},
                                     {"XDG_CONFIG_HOME", "relative/config"},
                                     {"XDG_CACHE_HOME", "relative/cache"},
                                     {"XDG_STATE_HOME", "relative/state"},
                                     {"XDG_RUNTIME_DIR", "relative/run"}}));
  ASSERT_TRUE(program.shown()) << "the window never showed" << program.logs();
  // The window's state is written a moment after it showed.
  const fs::path kept = run.home / ".local/share" / kIdentifier / ".window-state.json";
  const fs::path astray = work / "relative/data" / kIdentifier / ".window-state.json";
  const bool written =
      program.read_until([&] { return fs::exists(kept) || fs::exists(astray); }, 60s);
  ASSERT_TRUE(written) << "no window state was written" << program.logs();

  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::is_directory(run.home / ".cache" / kIdentifier / "editor-media"));
  std::vector<std::string> beneath_work;
  for (const auto& entry : fs::recursive_directory_iterator(work)) {
    beneath_work.push_back(entry.path().lexically_relative(work).string());
  }
  EXPECT_TRUE(beneath_work.empty()) << ::testing::PrintToString(beneath_work);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(entry.path().lexically_relative(folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A terminal left from an ended login names a runtime folder that is gone, and `su` keeps the
// other user's; another program may leave anything at the instance folder's name. The window
// shows, the instance's lock and socket are in a folder of its own, and nothing is made or
// changed where the environment or a link pointed.
TEST(StartSession, WhateverStandsAtTheRuntimeFolderOrTheInstancesTheWindowShows) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    // Prepares the home and gives the runtime folder.
    std::function<fs::path(const fs::path& home)> prepare;
    // Where the instance's lock and socket belong then.
    std::function<fs::path(const fs::path& home)> instance;
    // A folder that must keep exactly these names.
    std::function<fs::path(const fs::path& home)> kept;
    std::vector<std::string> kept_names;
  };
  const auto instance_in_state = [](const fs::path& home) {
    return home / ".local/state" / kIdentifier / core::this_machines_instance_name();
  };
  const Case cases[] = {
      {"the runtime folder is gone",
       [](const fs::path& home) { return home / "ended-login/run"; },
       instance_in_state,
       [](const fs::path& home) { return home; },
       {}},
      {"the runtime folder is another user's",
       [root](const fs::path& home) {
         // Root owns what it makes, so the other user's folder, with that user's instance folder
         // in it, is given away; anyone else finds the system's root folder another user's.
         if (!root) return fs::path("/");
         const fs::path theirs = home / "theirs";
         fs::create_directories(theirs / kIdentifier);
         ::chmod((theirs / kIdentifier).c_str(), 0700);
         EXPECT_EQ(::chown((theirs / kIdentifier).c_str(), 65534, 65534), 0);
         EXPECT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
         return theirs;
       },
       instance_in_state,
       [root](const fs::path& home) { return root ? home / "theirs" : fs::path(); },
       {kIdentifier}},
      {"a link at the instance folder",
       [instance_in_state](const fs::path& home) {
         fs::create_directories(home / "elsewhere");
         std::ofstream(home / "elsewhere/kept") << "kept";
         fs::create_directories(instance_in_state(home).parent_path());
         fs::create_directory_symlink(home / "elsewhere", instance_in_state(home));
         return home / "run";
       },
       instance_in_state,
       [](const fs::path& home) { return home / "elsewhere"; },
       {"kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHome run;
    const fs::path runtime = c.prepare(run.home.path());
    {
      ProgramRun program(from_work(run, {{"XDG_RUNTIME_DIR", runtime.string()}}));
      if (!program.shown()) {
        ADD_FAILURE() << "the window never showed" << program.logs();
        continue;
      }
      const fs::path instance = c.instance(run.home.path());
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(instance)));
      EXPECT_TRUE(fs::is_socket(instance / "instance.sock"));
    }
    if (c.kept_names.empty()) {
      EXPECT_FALSE(fs::exists(runtime));
    } else if (const fs::path kept = c.kept(run.home.path()); !kept.empty()) {
      EXPECT_EQ(names_in(kept), c.kept_names);
    }
  }
}

// Without a runtime folder, the instance's lock and socket are not in the cache folder, which a
// cleaner may empty while the program runs: a later start still hands over and ends.
TEST(StartSession, WithoutARuntimeFolderALaterStartHandsOverAfterTheCacheIsEmptied) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  SessionHome run;
  ProgramRun first(from_work(run, {{"XDG_RUNTIME_DIR", std::nullopt}}));
  ASSERT_TRUE(first.shown()) << "the window never showed" << first.logs();
  for (const auto& entry : fs::directory_iterator(run.home / ".cache")) {
    fs::remove_all(entry.path());
  }
  ProgramRun later(
      from_work(run, {{"XDG_RUNTIME_DIR", std::nullopt}}, {"velmo://after-the-cleaner"}));
  const auto status = later.ended_or_shown(60s);
  ASSERT_TRUE(status) << "the later start ran beside the first" << later.logs();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << later.logs();
  ASSERT_TRUE(first.reported("event")) << "the running instance heard nothing" << first.logs();
  EXPECT_NE(first.out.find("velmo://after-the-cleaner"), std::string::npos) << first.logs();
}

// The first thread's name is the process's on Linux: process lists and pgrep look for the
// program's name there.
TEST(StartSession, TheProcessKeepsTheProgramsName) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  SessionHome run;
  ProgramRun program(from_work(run));
  ASSERT_TRUE(program.shown()) << "the window never showed" << program.logs();
  std::ifstream comm("/proc/" + std::to_string(program.child.pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  // The kernel keeps the first 15 bytes of a name.
  EXPECT_EQ(name, kProgram.filename().string().substr(0, 15));
}

}  // namespace
}  // namespace velmo::gui
