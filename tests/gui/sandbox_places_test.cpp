// Starts where a path the web process's sandbox binds is unfit as a user or another program may
// leave it: the program repairs its own folders or does without them, runs the web process
// unsandboxed where one of the user's places would stop the sandbox, and never ends by a signal.
// Run under `xvfb-run -a dbus-run-session --` with NO_AT_BRIDGE=1.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "program_run.h"

namespace velmo::gui {
namespace {

namespace fs = std::filesystem;

const std::string kUnsandboxed = "velmo: the web process runs without its sandbox: ";

class SandboxPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  }
};

// Links inside the web view's data and cache trees, and at its media-keys folder, which WebKit
// binds read-write into the sandbox, go before WebKit starts: nothing is written through them and
// the web process sees nothing of what they named.
TEST_F(SandboxPlaces, LinksInsideTheWebViewsTreesAreNotWrittenThrough) {
  RunHome run;
  const fs::path& home = run.home.path();
  const fs::path data = run.own_state() / "webview";
  const fs::path cache = run.own_cache() / "webview";
  struct Planted {
    fs::path link, named;
  } planted[] = {
      {data / "mediakeys/v1", home / "private"},
      {data / "storage", home / "p1"},
      {cache / "WebKitCache", home / "p2"},
  };
  for (const auto& p : planted) {
    fs::create_directories(p.named);
    std::ofstream(p.named / "secret.txt") << "private";
    fs::create_directories(p.link.parent_path());
    fs::create_directory_symlink(p.named, p.link);
  }
  ProgramRun program(program_options(run.environment()));
  ASSERT_TRUE(program.shown()) << "the window never showed" << program.logs();
  for (const auto& p : planted) {
    SCOPED_TRACE(p.link);
    EXPECT_FALSE(fs::is_symlink(p.link));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(p.named)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"secret.txt"}) << "written through " << p.link;
  }
}

// A runtime folder with no room left (here a 256 KiB tmpfs, filled) cannot take what the
// sandbox's launch writes there: the program goes without the sandbox, and the start ends in one
// of the ways start-up lists (the window shows, or the set-up step fails and the program exits
// 101), never by a signal.
TEST_F(SandboxPlaces, AFullRuntimeFolderEndsInAListedWay) {
  RunHome run;
  const fs::path runtime = run.home / "run";
  const auto options = launched_by(
      program_options(run.environment()), "/usr/bin/bwrap",
      {"--dev-bind", "/", "/", "--perms", "0700", "--size", "262144", "--tmpfs", runtime.string(),
       "--die-with-parent", "--", "/bin/sh", "-c",
       "head -c 1048576 /dev/zero > \"$1/fill\" 2>/dev/null; exec \"$2\"", "sh", runtime.string()});
  ProgramRun program(options);
  const auto ended = program.ended_or_shown();
  if (program.err.find("bwrap: ") == 0)
    GTEST_SKIP() << "bubblewrap cannot mount here" << program.logs();
  if (ended) {
    ASSERT_TRUE(WIFEXITED(*ended)) << "ended by signal " << WTERMSIG(*ended) << program.logs();
    EXPECT_EQ(WEXITSTATUS(*ended), 101) << program.logs();
    EXPECT_NE(program.err.find("Failed to setup app: "), std::string::npos) << program.logs();
  }
  EXPECT_NE(program.err.find(kUnsandboxed), std::string::npos) << program.logs();
}

// A failing set-up step (here the desktop entry cannot be written: a folder holds its name) is
// one of start-up's failures: the program says why and exits 101.
TEST_F(SandboxPlaces, AFailingSetUpStepExits101) {
  RunHome run;
  const fs::path entry =
      run.home / ".local/share/applications" / (std::string(kIdentifier) + ".desktop");
  fs::create_directories(entry / "held");
  ProgramRun program(program_options(run.environment()));
  const auto ended = program.ended_or_shown();
  ASSERT_TRUE(ended) << "the program went on" << program.logs();
  ASSERT_TRUE(WIFEXITED(*ended)) << "ended by signal " << WTERMSIG(*ended) << program.logs();
  EXPECT_EQ(WEXITSTATUS(*ended), 101) << program.logs();
  EXPECT_NE(program.err.find("Failed to setup app: cannot write " + entry.string()),
            std::string::npos)
      << program.logs();
}

// bubblewrap's arguments for a /tmp of its own (anyone's, as /tmp is) beside the rest of the
// system, holding only `kept` of the real one (where they exist). The folders on the way to a
// kept path are made open to every user: bubblewrap makes them its owner's only.
std::vector<std::string> private_tmp(const std::vector<fs::path>& kept) {
  std::vector<std::string> args = {"--dev-bind", "/", "/", "--perms", "1777", "--tmpfs", "/tmp"};
  const fs::path tmp = "/tmp";
  for (const fs::path& path : kept) {
    const fs::path below = path.lexically_relative(tmp);
    if (below.empty() || *below.begin() == "..") continue;
    fs::path on_the_way = tmp;
    for (auto name = below.begin(); std::next(name) != below.end(); ++name) {
      on_the_way /= *name;
      args.insert(args.end(), {"--perms", "0755", "--dir", on_the_way.string()});
    }
    args.insert(args.end(), {"--dev-bind-try", path.string(), path.string()});
  }
  return args;
}

// The user unprivileged() runs the program as when the tests run as root.
constexpr uid_t kProgramUser = 65534;

// WebKit binds "/tmp/sndio" and "/tmp/sndio-<uid>" where they exist, and /tmp is anyone's: each
// start runs in a mount namespace with a /tmp of its own (holding only the home, the X
// socket, the checkout and the build), where a link through a file is planted at one of them, owned
// as given. Another user's never switches the sandbox off: the start ends 101 with one line naming
// it. The user's own is one more place of theirs: the web process goes without the sandbox.
TEST_F(SandboxPlaces, SoundSocketsInTmpOfAnotherUserEndTheStartAndTheUsersOwnFallBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  struct Case {
    const char* name;
    uid_t owner;
    bool ends;  // with 101; else the window shows, unsandboxed
  } cases[] = {
      {"sndio", 65533, true},
      {"sndio", 0, true},
      {"sndio-65534", kProgramUser, false},
  };
  for (const auto& c : cases) {
    const fs::path plant = fs::path("/tmp") / c.name;
    SCOPED_TRACE(plant.string() + " of uid " + std::to_string(c.owner));
    RunHome run;
    auto switched = unprivileged(run, program_options(run.environment()));
    ASSERT_TRUE(switched) << switched.error();
    // The checkout and its build may lie beneath /tmp too.
    std::vector<std::string> args =
        private_tmp({run.home.path(), "/tmp/.X11-unix", VELMO_SOURCE_DIR, VELMO_BINARY_DIR});
    args.insert(args.end(), {"--cap-add", "ALL", "--die-with-parent", "--", "/bin/sh", "-c",
                             "ln -s /etc/passwd/x \"$1\" && chown -h \"$2\" \"$1\" && shift 2 "
                             "&& exec \"$@\"",
                             "sh", plant.string(), std::to_string(c.owner)});
    ProgramRun program(launched_by(*switched, "/usr/bin/bwrap", std::move(args)));
    const auto ended = program.ended_or_shown();
    if (program.err.find("bwrap: ") == 0)
      GTEST_SKIP() << "bubblewrap cannot mount here" << program.logs();
    if (!c.ends) {
      ASSERT_FALSE(ended) << "ended with status " << *ended << program.logs();
      ASSERT_TRUE(program.shown()) << "the window never showed" << program.logs();
      EXPECT_NE(program.err.find(kUnsandboxed + "the sandbox cannot bind " + plant.string()),
                std::string::npos)
          << program.logs();
      continue;
    }
    ASSERT_TRUE(ended) << "the program went on" << program.logs();
    ASSERT_TRUE(WIFEXITED(*ended)) << "ended by signal " << WTERMSIG(*ended) << program.logs();
    EXPECT_EQ(WEXITSTATUS(*ended), 101) << program.logs();
    EXPECT_NE(
        program.err.find("error while running Velmo Desktop: the sandbox cannot bind " +
                         plant.string() + ", another user's (uid " + std::to_string(c.owner) + ")"),
        std::string::npos)
        << program.logs();
    EXPECT_EQ(program.err.find(kUnsandboxed), std::string::npos) << program.logs();
  }
}

// WebKit binds X's socket and authority file on an X display: on this one, X's socket unfit (a
// link through a file, planted in a /tmp of the start's own while the program reaches the display
// through its abstract socket) makes the program go without the sandbox, naming the socket. On a
// session bus of its own, whose accessibility bus lies in this start's runtime folder.
TEST_F(SandboxPlaces, AnUnfitXSocketOnAnXDisplayFallsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "a /tmp of the start's own needs root";
  const std::string display = std::getenv("DISPLAY");
  if (!display.starts_with(':')) GTEST_SKIP() << "no local X display";
  const fs::path socket = "/tmp/.X11-unix/X" + display.substr(1, display.find('.') - 1);
  RunHome run;
  // The checkout, its build and the display's authority file may lie beneath /tmp too.
  std::vector<fs::path> kept = {run.home.path(), VELMO_SOURCE_DIR, VELMO_BINARY_DIR};
  if (const char* authority = std::getenv("XAUTHORITY")) kept.emplace_back(authority);
  std::vector<std::string> args = private_tmp(kept);
  args.insert(args.end(), {"--dir", socket.parent_path().string(), "--die-with-parent", "--",
                           "/bin/sh", "-c", "ln -s /etc/passwd/x \"$1\" && shift && exec \"$@\"",
                           "sh", socket.string(), "/usr/bin/dbus-run-session", "--"});
  ProgramRun program(
      launched_by(program_options(run.environment({{"WAYLAND_DISPLAY", std::nullopt}})),
                  "/usr/bin/bwrap", std::move(args)));
  const auto ended = program.ended_or_shown();
  if (program.err.find("bwrap: ") == 0)
    GTEST_SKIP() << "bubblewrap cannot mount here" << program.logs();
  ASSERT_FALSE(ended) << "ended with status " << *ended << program.logs();
  ASSERT_TRUE(program.shown()) << "the window never showed" << program.logs();
  EXPECT_NE(program.err.find(kUnsandboxed + "the sandbox cannot bind " + socket.string() + ": "),
            std::string::npos)
      << program.logs();
}

struct OddHome {
  const char* name;
  // Prepares the home, what to set over the usual environment and the paths root keeps for an
  // unprivileged run (none: the run is the tests' own user's).
  std::function<void(const RunHome&, Overrides& set, std::vector<fs::path>& root_keeps)> make;
  // Whether the program must say it runs the web process unsandboxed.
  bool unsandboxed;
  // Whether the program runs as a user without privileges even with no paths kept by root.
  bool unprivileged = false;
  // What it must say why, where it matters.
  const char* why = nullptr;
};

class OddHomes : public SandboxPlaces, public ::testing::WithParamInterface<OddHome> {};

// Each start shows the window: on the program's own folders of root's (or closed) it keeps no
// browser data and goes on; on a FIFO at the media-keys folder it makes that folder afresh; where
// a place of the user's the sandbox binds would stop it, it says so and goes without.
TEST_P(OddHomes, TheWindowShows) {
  const OddHome& c = GetParam();
  RunHome run;
  Overrides set;
  std::vector<fs::path> root_keeps;
  c.make(run, set, root_keeps);
  auto options = program_options(run.environment(set));
  if (!root_keeps.empty() || c.unprivileged) {
    auto switched = unprivileged(run, options, root_keeps);
    ASSERT_TRUE(switched) << switched.error();
    options = *switched;
  }
  ProgramRun program(options);
  const auto ended = program.ended_or_shown();
  for (const auto& path : root_keeps) fs::permissions(path, fs::perms::owner_all);
  ASSERT_FALSE(ended) << "ended with status " << *ended << " (signal "
                      << (WIFSIGNALED(*ended) ? WTERMSIG(*ended) : 0) << ")" << program.logs();
  ASSERT_TRUE(program.shown()) << "the window never showed" << program.logs();
  EXPECT_EQ(program.err.find(kUnsandboxed) != std::string::npos, c.unsandboxed) << program.err;
  if (c.why) {
    EXPECT_NE(program.err.find(kUnsandboxed + c.why), std::string::npos) << program.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, OddHomes,
    ::testing::Values(OddHome{"OwnCacheAndStateOfRoot",
                              [](const RunHome& run, Overrides&, std::vector<fs::path>& keeps) {
                                // As a start through sudo leaves them: the web view's folders are
                                // root's alone.
                                for (const auto& own : {run.own_cache(), run.own_state()}) {
                                  fs::create_directories(own / "webview");
                                  fs::permissions(own / "webview", fs::perms::owner_all);
                                  keeps.push_back(own);
                                }
                              },
                              false},
                      OddHome{"FifoAtTheMediaKeysFolder",
                              [](const RunHome& run, Overrides&, std::vector<fs::path>&) {
                                fs::create_directories(run.own_state() / "webview");
                                ASSERT_EQ(
                                    ::mkfifo((run.own_state() / "webview/mediakeys").c_str(), 0600),
                                    0);
                              },
                              false},
                      OddHome{"FileAtTheCacheBase",
                              [](const RunHome& run, Overrides& set, std::vector<fs::path>&) {
                                std::ofstream(run.home / "cache-file") << "not a folder";
                                set.emplace_back("XDG_CACHE_HOME",
                                                 (run.home / "cache-file").string());
                              },
                              true},
                      OddHome{"AccessibilityBusInAMissingFolder",
                              [](const RunHome& run, Overrides& set, std::vector<fs::path>&) {
                                set.emplace_back("AT_SPI_BUS_ADDRESS",
                                                 "unix:path=" + (run.home / "gone/bus_0").string());
                              },
                              true},
                      // WebKit's D-Bus proxy binds the bus's folder as the address writes it,
                      // which bubblewrap cannot do through a link: it is handed the address
                      // resolved, and the sandbox stays on.
                      OddHome{"AccessibilityBusFolderALinkInTheHome",
                              [](const RunHome& run, Overrides& set, std::vector<fs::path>&) {
                                fs::create_directories(run.home / "a11y");
                                fs::create_directory_symlink(run.home / "a11y",
                                                             run.home / "a11y-link");
                                set.emplace_back(
                                    "AT_SPI_BUS_ADDRESS",
                                    "unix:path=" + (run.home / "a11y-link/bus_0").string());
                              },
                              false},
                      OddHome{"AccessibilityBusFolderALinkInTheRuntimeFolder",
                              [](const RunHome& run, Overrides& set, std::vector<fs::path>&) {
                                fs::create_directories(run.home / "a11y");
                                fs::create_directory_symlink(run.home / "a11y",
                                                             run.home / "run/at-spi");
                                set.emplace_back(
                                    "AT_SPI_BUS_ADDRESS",
                                    "unix:path=" + (run.home / "run/at-spi/bus_0").string());
                              },
                              false},
                      // The session's accessibility bus, started for this run's own session
                      // bus, names its socket beneath the runtime folder as given.
                      OddHome{
                          "RuntimeFolderALink",
                          [](const RunHome& run, Overrides& set, std::vector<fs::path>&) {
                            fs::create_directory_symlink(run.home / "run", run.home / "run-link");
                            set.emplace_back("XDG_RUNTIME_DIR", (run.home / "run-link").string());
                            set.emplace_back("AT_SPI_BUS_ADDRESS", std::nullopt);
                          },
                          false, true},
                      OddHome{"RuntimeFolderReachedThroughALink",
                              [](const RunHome& run, Overrides& set, std::vector<fs::path>&) {
                                // As /var/run leads to /run.
                                fs::create_directories(run.home / "real/run");
                                fs::permissions(run.home / "real/run", fs::perms::owner_all);
                                fs::create_directory_symlink(run.home / "real", run.home / "via");
                                set.emplace_back("XDG_RUNTIME_DIR",
                                                 (run.home / "via/run").string());
                                set.emplace_back("AT_SPI_BUS_ADDRESS", std::nullopt);
                              },
                              false, true},
                      // With no path WebKit's proxy binds its working folder and starts; with
                      // a relative one it binds that name beneath the working folder, and ends
                      // the program where there is none ("/nowhere").
                      OddHome{"AccessibilityBusWithAnEmptyPath",
                              [](const RunHome&, Overrides& set, std::vector<fs::path>&) {
                                set.emplace_back("AT_SPI_BUS_ADDRESS", "unix:path=");
                              },
                              false},
                      OddHome{"AccessibilityBusWithARelativePath",
                              [](const RunHome&, Overrides& set, std::vector<fs::path>&) {
                                set.emplace_back("AT_SPI_BUS_ADDRESS", "unix:path=nowhere/bus_0");
                              },
                              true, false,
                              "the accessibility bus's address (unix:path=nowhere/bus_0) gives its "
                              "socket a relative path, which the sandbox's D-Bus proxy would take "
                              "beneath the working folder"},
                      // WebKit binds Wayland's socket only on a Wayland display: on this X
                      // one an unfit place at its name is no bind, and the sandbox stays.
                      OddHome{"WaylandSocketLinkThroughAFileOnX",
                              [](const RunHome& run, Overrides& set, std::vector<fs::path>&) {
                                const fs::path socket = run.home / "run/wayland-0";
                                std::ofstream(run.home / "file") << "not a folder";
                                fs::create_symlink(run.home / "file/x", socket);
                                set.emplace_back("WAYLAND_DISPLAY", std::nullopt);
                              },
                              false},
                      OddHome{"WaylandSocketLinkToItselfOnX",
                              [](const RunHome& run, Overrides& set, std::vector<fs::path>&) {
                                const fs::path socket = run.home / "run/wayland-0";
                                fs::create_symlink(socket, socket);
                                set.emplace_back("WAYLAND_DISPLAY", std::nullopt);
                              },
                              false},
                      // One of WebKit's font binds, resolved through a file: the user's own.
                      OddHome{"FontconfigLinkThroughAFile",
                              [](const RunHome& run, Overrides&, std::vector<fs::path>&) {
                                std::ofstream(run.home / "file") << "not a folder";
                                fs::create_symlink(run.home / "file/x", run.home / ".fontconfig");
                              },
                              true},
                      OddHome{"HomeUnset",
                              [](const RunHome&, Overrides& set, std::vector<fs::path>&) {
                                set.emplace_back("HOME", std::nullopt);
                              },
                              true, true},
                      OddHome{"HomeEmpty",
                              [](const RunHome&, Overrides& set, std::vector<fs::path>&) {
                                set.emplace_back("HOME", "");
                              },
                              true, true},
                      OddHome{"HomeRelative",
                              [](const RunHome&, Overrides& set, std::vector<fs::path>&) {
                                set.emplace_back("HOME", "relative/home");
                              },
                              true, true},
                      OddHome{"HomeMissing",
                              [](const RunHome& run, Overrides& set, std::vector<fs::path>&) {
                                set.emplace_back("HOME", (run.home / "missing").string());
                              },
                              true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmo::gui
