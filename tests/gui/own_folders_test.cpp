// The program's own folders on homes as sessions and other programs leave them: starts from
// sessions with and without a runtime folder find one instance, and whatever stands at the state
// folder's name, a temporary file a write left behind or a folder whose mode shuts the user out
// does not keep the window from showing.
// Run under `xvfb-run -a dbus-run-session --` with NO_AT_BRIDGE=1.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_folders.h"
#include "core/unique_fd.h"
#include "host/gtk/single_instance.h"
#include "program_run.h"
#include "wait_until.h"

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

// What an instance of an earlier version holding its lock took: the arguments of one later start.
struct EarlierHolder {
  std::function<bool(const std::string& link)> took;
  std::shared_ptr<void> keeps;
};

// The instance's lock and socket held in `folder` by the host's own single instance, which spoke
// this protocol in every version that kept them there; it takes one later start.
std::expected<EarlierHolder, std::string> hold_in(const fs::path& folder) {
  struct Held {
    host::gtk::SingleInstance instance;
    std::mutex mutex;
    std::optional<host::gtk::StartMessage> start;
    std::jthread takes;
  };
  auto acquired = host::gtk::SingleInstance::acquire(folder, {{}, "/"});
  if (!acquired || acquired->handed_over()) {
    return std::unexpected("the stand-in holds no lock in " + folder.string() +
                           (acquired ? "" : ": " + acquired.error()));
  }
  auto held = std::make_shared<Held>(std::move(*acquired));
  held->takes = std::jthread([raw = held.get()](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd entry{raw->instance.listener(), POLLIN, 0};
      if (::poll(&entry, 1, 100) != 1) continue;
      const core::UniqueFd peer(
          ::accept4(raw->instance.listener(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      auto start = host::gtk::receive_start(peer.get(), ::getuid());
      const std::lock_guard lock(raw->mutex);
      if (start) raw->start = std::move(*start);
      return;
    }
  });
  return EarlierHolder{[held](const std::string& link) {
                         const bool arrived = testing::wait_until(
                             [&] {
                               const std::lock_guard lock(held->mutex);
                               return held->start.has_value();
                             },
                             30s);
                         const std::lock_guard lock(held->mutex);
                         return arrived && std::ranges::count(held->start->args, link) == 1;
                       },
                       held};
}

// An upgrade leaves the earlier version running (closing the window does not end it), its lock
// and socket where it kept them: in the runtime folder, or "instance" in the state folder where
// its session had no runtime folder. The new version's start hands its arguments over to it and
// ends, and makes no instance of its own beside it.
TEST(OwnFolders, ALaterStartHandsOverToAnInstanceInAnEarlierVersionsPlace) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  struct Case {
    const char* name;
    std::function<std::expected<EarlierHolder, std::string>(const RunHome& run,
                                                            std::optional<ProgramRun>& program)>
        hold;
  };
  const Case cases[] = {
      {"the runtime folder",
       [](const RunHome& run,
          std::optional<ProgramRun>& program) -> std::expected<EarlierHolder, std::string> {
         // This version keeps its lock there too where the state folder cannot hold it: a file
         // at the state folder's base, taken away once it runs.
         fs::create_directories(run.home / ".local");
         std::ofstream(run.home / ".local/state") << "in the way";
         program.emplace(program_options(run.environment()));
         const fs::path runtime = run.home / "run" / kIdentifier;
         if (!program->shown() || program->err.find("its lock is in " + runtime.string() +
                                                    " instead") == std::string::npos) {
           return std::unexpected("no instance runs in the runtime folder" + program->logs());
         }
         fs::remove(run.home / ".local/state");
         return EarlierHolder{
             [&program](const std::string& link) {
               return program->reported("event") &&
                      program->read_until(
                          [&] { return program->out.find(link) != std::string::npos; }, 30s);
             },
             nullptr};
       }},
      {"the state folder's \"instance\"",
       [](const RunHome& run, std::optional<ProgramRun>&) {
         fs::create_directories(run.own_state());
         return hold_in(run.own_state() / "instance");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunHome run;
    std::optional<ProgramRun> earlier_program;
    const auto earlier = c.hold(run, earlier_program);
    if (!earlier) {
      ADD_FAILURE() << earlier.error();
      continue;
    }
    const std::string link = "velmo://upgraded-start-" + std::to_string(n++);
    ProgramRun later(program_options(run.environment(), "/", {link}));
    const auto status = later.ended_or_shown(60s);
    if (!status) {
      ADD_FAILURE() << "the later start ran beside the earlier instance" << later.logs();
      continue;
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << later.logs();
    EXPECT_TRUE(earlier->took(link))
        << "the earlier instance did not get the start" << later.logs();
    EXPECT_FALSE(fs::exists(fs::symlink_status(run.own_instance())))
        << "the later start made an instance folder of its own";
  }
}

// Two starts at once give one window, the other start handing over and ending, also where an
// earlier version left its lock and socket behind (looked at by both starts at once), and where
// this version's lock is in that same place because the state folder cannot hold it.
TEST(OwnFolders, TwoStartsAtOnceGiveOneWindow) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  const struct {
    const char* name;
    std::function<void(const RunHome& run)> plant;
  } cases[] = {
      {"a new home", [](const RunHome&) {}},
      {"an earlier version's lock and socket left in the runtime folder",
       [](const RunHome& run) {
         const fs::path earlier = run.home / "run" / kIdentifier;
         fs::create_directories(earlier);
         fs::permissions(earlier, fs::perms::owner_all);
         std::ofstream(earlier / "instance.lock");
         const core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = (earlier / "instance.sock").string();
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, path.c_str());
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                   0);
       }},
      {"the lock in the runtime folder, the state folder unfit",
       [](const RunHome& run) {
         fs::create_directories(run.home / ".local");
         std::ofstream(run.home / ".local/state") << "in the way";
       }},
  };
  constexpr int kPairs = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int pair = 0; pair < kPairs; ++pair) {
      RunHome run;
      c.plant(run);
      ProgramRun one(program_options(run.environment()));
      ProgramRun other(program_options(run.environment()));
      const auto one_ended = one.ended_or_shown(60s), other_ended = other.ended_or_shown(60s);
      if (!one_ended && !other_ended) {
        ADD_FAILURE() << "two windows" << one.logs() << other.logs();
        continue;
      }
      const auto& ended = one_ended ? *one_ended : *other_ended;
      EXPECT_TRUE(!one_ended || !other_ended) << "no window" << one.logs() << other.logs();
      EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0)
          << "the start that did not show the window did not hand over: " << ended
          << (one_ended ? one.logs() : other.logs());
    }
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

// A small file system mounted for the test, gone with it.
struct Mounted {
  fs::path at;
  bool mounted = false;
  Mounted(fs::path where, const std::string& options) : at(std::move(where)) {
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Mounted() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// What keeps a start from its own folders is said with the path and what is wrong with it: a
// runtime folder without room, the runtime folder's own folder of root's, another user's folder
// where the instance's lock belongs (which exists, so it is nothing to create). The start runs as
// an unprivileged user, for whom root's and another user's folders are closed.
TEST(OwnFolders, AStartSaysWhichOfItsFoldersIsUnfitAndWhy) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folders and a small mount need root";
  struct Case {
    const char* name;
    // Given the run, what is planted and kept from the user; the paths given to it stay root's.
    std::function<std::expected<std::vector<fs::path>, std::string>(const RunHome& run,
                                                                    std::optional<Mounted>& mount)>
        plant;
    bool shows;
    std::function<std::string(const RunHome& run)> line;
  };
  const auto runtime = [](const RunHome& run) { return run.home / "run" / kIdentifier; };
  const Case cases[] = {
      {"a full runtime folder",
       [](const RunHome& run,
          std::optional<Mounted>& mount) -> std::expected<std::vector<fs::path>, std::string> {
         mount.emplace(run.home / "run", "size=16k,mode=0700");
         if (!mount->mounted) return std::unexpected(std::string("cannot mount a runtime folder"));
         std::ofstream fill(run.home / "run/fill");
         fill << std::string(64 * 1024, 'x') << std::flush;
         return std::vector<fs::path>{};
       },
       false,
       [&](const RunHome& run) {
         return "Failed to setup app: cannot write " +
                (runtime(run) / "velmo-tray-icon.png").string() +
                ": No space left on device (os error 28)\n";
       }},
      {"the runtime folder's own folder root's",
       [&](const RunHome& run,
           std::optional<Mounted>&) -> std::expected<std::vector<fs::path>, std::string> {
         fs::create_directories(runtime(run));
         return std::vector<fs::path>{runtime(run)};
       },
       false,
       [&](const RunHome& run) {
         return "Failed to setup app: " + runtime(run).string() +
                " belongs to another user (uid 0)\n";
       }},
      {"another user's instance folder",
       [](const RunHome& run,
          std::optional<Mounted>&) -> std::expected<std::vector<fs::path>, std::string> {
         fs::create_directories(run.own_instance());
         fs::permissions(run.own_instance(), fs::perms::owner_all);
         if (::chown(run.own_instance().c_str(), 54321, 54321) != 0) {
           return std::unexpected(std::string("cannot give the instance folder away"));
         }
         return std::vector<fs::path>{run.own_instance()};
       },
       true,
       [&](const RunHome& run) {
         return "velmo: single instance: " + run.own_instance().string() +
                " belongs to another user (uid 54321); its lock is in " + runtime(run).string() +
                " instead\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunHome run;
    std::optional<Mounted> mount;
    const auto kept = c.plant(run, mount);
    if (!kept) {
      ADD_FAILURE() << kept.error();
      continue;
    }
    const auto options = unprivileged(run, program_options(run.environment()), *kept);
    ASSERT_TRUE(options) << options.error();
    ProgramRun program(*options);
    const auto status = program.ended_or_shown(120s);
    if (c.shows) {
      EXPECT_FALSE(status) << "the window never showed" << program.logs();
    } else {
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 101)
          << "the start did not end with 101" << program.logs();
    }
    EXPECT_NE(program.err.find(c.line(run)), std::string::npos) << program.logs();
  }
}

}  // namespace
}  // namespace velmo::gui
