// The program's own folders on homes as sessions and other programs leave them: starts from
// sessions with and without a runtime folder find one instance, and whatever stands at the state
// folder's name, a temporary file a write left behind or a folder whose mode shuts the user out
// does not keep the window from showing.
// Run under `xvfb-run -a dbus-run-session --` with NO_AT_BRIDGE=1.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/app_folders.h"
#include "core/unique_fd.h"
#include "program_run.h"

namespace velmo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Overrides kNoRuntimeFolder = {{"XDG_RUNTIME_DIR", std::nullopt}};

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 07777;
}

// A desktop login has a runtime folder; a shell after `su -` or an ssh login without a login
// manager has none, and `su` keeps the other user's. Whichever two of them start the program,
// the later start hands its arguments over and ends, and one instance runs.
TEST(OwnFolders, ALaterStartFromAnotherKindOfSessionHandsOver) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    // Given the home, what each start's environment sets.
    std::function<Overrides(const fs::path&home)> first, later;
  };
  const auto desktop = [](const fs::path&) { return Overrides{}; };
  const auto shell = [](const fs::path&) { return kNoRuntimeFolder; };
  const auto after_su = [root](const fs::path& home) {
    // Root owns what it makes, so the other user's folder is given away; anyone else finds the
    // system's root folder another user's.
    if (!root) return Overrides{{"XDG_RUNTIME_DIR", "/"}};
    const fs::path theirs = home / "theirs";
    fs::create_directories(theirs);
    EXPECT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    return Overrides{{"XDG_RUNTIME_DIR", theirs.string()}};
  };
  const Case cases[] = {
      {"the desktop first, then a shell without a runtime folder", desktop, shell},
      {"a shell without a runtime folder first, then the desktop", shell, desktop},
      {"the desktop first, then a shell after su", desktop, after_su},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunHome run;
    ProgramRun first(program_options(run.environment(c.first(run.home.path()))));
    if (!first.shown()) {
      ADD_FAILURE() << "the window never showed" << first.logs();
      continue;
    }
    const std::string link = "velmo://later-start-" + std::to_string(n++);
    ProgramRun later(program_options(run.environment(c.later(run.home.path())), "/", {link}));
    const auto status = later.ended_or_shown(60s);
    if (!status) {
      ADD_FAILURE() << "the later start ran beside the first" << later.logs();
      continue;
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << later.logs();
    EXPECT_TRUE(first.reported("event")) << "the running instance heard nothing" << first.logs();
    EXPECT_NE(first.out.find(link), std::string::npos) << first.logs();
  }
}

// Another program may leave anything at the state folder's name, which holds the instance's lock
// and socket: it gives way to the folder. Where even the base folder above it is no folder, the
// start ends and names the folder it could not make.
TEST(OwnFolders, WhateverHoldsTheStateFoldersNameTheWindowShows) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  const struct {
    const char* name;
    std::function<void(const fs::path& at)> plant;
  } cases[] = {
      {"a file", [](const fs::path& at) { std::ofstream(at) << "in the way"; }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a socket",
       [](const fs::path& at) {
         const core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(at.native().size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, at.c_str());
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                   0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunHome run;
    fs::create_directories(run.own_state().parent_path());
    c.plant(run.own_state());
    ProgramRun program(program_options(run.environment(kNoRuntimeFolder)));
    if (!program.shown()) {
      ADD_FAILURE() << "the window never showed" << program.logs();
      continue;
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(run.own_state())));
    EXPECT_TRUE(fs::is_socket(run.own_instance() / "instance.sock"));
  }

  RunHome run;
  fs::create_directories(run.home / ".local");
  std::ofstream(run.home / ".local/state") << "in the way";
  ProgramRun program(program_options(run.environment(kNoRuntimeFolder)));
  const auto status = program.ended_or_shown(60s);
  ASSERT_TRUE(status) << "the window showed" << program.logs();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << *status << program.logs();
  EXPECT_NE(program.err.find("single instance: cannot create " + run.own_state().string() + ": "),
            std::string::npos)
      << program.logs();
}

// A start that ended while it wrote the window's state leaves its temporary file beside it; the
// next start takes it away, as the other files' temporaries are.
TEST(OwnFolders, AWindowStateTemporaryLeftBehindIsGoneAfterAStart) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  RunHome run;
  const fs::path data = run.home / ".local/share" / kIdentifier;
  fs::create_directories(data);
  const fs::path left = data / "..window-state.json.0123456789abcdef0123456789abcdef.velmo-part";
  std::ofstream(left) << "{\"main\":";
  ProgramRun program(program_options(run.environment()));
  ASSERT_TRUE(program.shown()) << "the window never showed" << program.logs();
  EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
}

// An own folder of the user's whose mode shuts the user out (chmod 000) gets its owner's bits
// back; the window shows. Root's run is an unprivileged user's, for whom the modes hold.
TEST(OwnFolders, AnOwnFolderShutToTheUserIsGivenItsModeBack) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  const struct {
    const char* name;
    std::function<fs::path(const RunHome& run)> folder;
    Overrides set;
  } cases[] = {
      {"the runtime folder's own",
       [](const RunHome& run) { return run.home / "run" / kIdentifier; },
       {}},
      {"the instance folder", [](const RunHome& run) { return run.own_instance(); },
       kNoRuntimeFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunHome run;
    const fs::path shut = c.folder(run);
    fs::create_directories(shut);
    fs::permissions(shut, fs::perms::none);
    const auto options = unprivileged(run, program_options(run.environment(c.set)));
    ASSERT_TRUE(options) << options.error();
    ProgramRun program(*options);
    if (!program.shown()) {
      ADD_FAILURE() << "the window never showed" << program.logs();
      continue;
    }
    EXPECT_EQ(mode_of(shut), 0700u);
  }
}

}  // namespace
}  // namespace velmo::gui
