// Starts where a path the web process's sandbox binds is unfit as a user or another program may
// leave it: the program repairs its own folders or does without them, runs the web process
// unsandboxed where one of the user's places would stop the sandbox, and never ends by a signal.
// Run under `xvfb-run -a dbus-run-session --` with NO_AT_BRIDGE=1.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_run.h"
#include "core/process.h"
#include "temp_dir.h"

namespace velmo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(VELMO_BINARY_DIR) / "velmo-desktop-gui-test";
constexpr const char* kIdentifier = "ai.tarnex.velmo";
// The user an unprivileged run switches to when the tests run as root.
constexpr uid_t kNobody = 65534;
const std::string kUnsandboxed = "velmo: the web process runs without its sandbox: ";

using Environment = std::vector<std::pair<std::string, std::string>>;
// Variables set over the usual environment; nullopt leaves one out.
using Overrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct RunHome {
  testing::TempDir home{"velmo-home"};
  RunHome() {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
  }
  fs::path own_cache() const { return home / ".cache" / kIdentifier; }
  fs::path own_state() const { return home / ".local/state" / kIdentifier; }
  Environment environment() const {
    auto set = testing::home_environment(home.path());
    set.insert(set.end(), {{"XDG_RUNTIME_DIR", (home / "run").string()},
                           {"VELMO_GUI_MODE", "desktop"},
                           {"NO_AT_BRIDGE", "1"}});
    return set;
  }
};

std::vector<std::string> merged(Environment base, const Overrides& set) {
  std::vector<std::string> unset;
  for (const auto& [name, value] : set) {
    std::erase_if(base, [&](const auto& entry) { return entry.first == name; });
    if (value)
      base.emplace_back(name, *value);
    else
      unset.push_back(name);
  }
  return environment_with(base, unset);
}

struct ProgramRun {
  core::ChildProcess child;
  std::string out, err;
  std::optional<int> status;

  explicit ProgramRun(core::SpawnOptions options) {
    options.in = core::Stdio::null;
    auto started = core::spawn_process(options);
    if (started)
      child = std::move(*started);
    else
      err = "cannot start: " + started.error();
  }
  ~ProgramRun() {
    if (child.pid() <= 0 || status) return;
    child.kill_tree();
    (void)child.wait();
  }
  // Whether the page reported the window shown after its start.
  bool shown() {
    if (child.pid() <= 0 || !read_until_reported(child, out, err, "desktop ready")) return false;
    const std::string line = out.substr(out.find("\"check\":\"desktop ready\""));
    return line.substr(0, line.find('\n')).find("\\\"shown\\\":true") != std::string::npos;
  }
  // Until the window showed or the program ended by itself (what it started may hold its
  // pipes on); then its wait status, if it ended.
  std::optional<int> ended_or_shown() {
    if (child.pid() <= 0) return status;
    const std::string ready = "\"check\":\"desktop ready\"";
    read_until(
        child, out, err,
        [&] {
          if (out.find(ready) != std::string::npos) return true;
          if (auto waited = child.try_wait(); waited && *waited) status = **waited;
          return status.has_value();
        },
        120s);
    return status;
  }
  std::string logs() const { return "\n--- output ---\n" + out + "\n--- errors ---\n" + err; }
};

core::SpawnOptions program_with(const std::vector<std::string>& env) {
  core::SpawnOptions options;
  options.program = kProgram;
  options.env = env;
  options.cwd = "/";
  return options;
}

// The program as a user without capabilities, for whom a folder of root's is one it may not
// write: a root run switches to uid 65534 and hands it the home, all but the paths in
// `root_keeps`; an unprivileged run is that user already, and those paths are closed to it
// (mode 0000) instead.
core::SpawnOptions unprivileged(const RunHome& run, const std::vector<std::string>& env,
                                const std::vector<fs::path>& root_keeps) {
  core::SpawnOptions options = program_with(env);
  if (::geteuid() != 0) {
    for (const auto& path : root_keeps) fs::permissions(path, fs::perms::none);
    return options;
  }
  const fs::path& home = run.home.path();
  std::vector<std::string> all = env;
  std::erase_if(all, [](const std::string& e) {
    return e.starts_with("DBUS_SESSION_BUS_ADDRESS=") || e.starts_with("XAUTHORITY=");
  });
  if (const char* authority = std::getenv("XAUTHORITY")) {
    fs::copy_file(authority, home / ".Xauthority");
    all.push_back("XAUTHORITY=" + (home / ".Xauthority").string());
  }
  auto hand_over = [&](const fs::path& path) {
    for (const auto& kept : root_keeps) {
      if (path == kept) return;
    }
    EXPECT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
  };
  hand_over(home);
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator();
       ++it) {
    hand_over(it->path());
    for (const auto& kept : root_keeps) {
      if (it->path() == kept) it.disable_recursion_pending();
    }
  }
  options.program = "/usr/bin/setpriv";
  options.args = {"--reuid=" + std::to_string(kNobody),
                  "--regid=" + std::to_string(kNobody),
                  "--clear-groups",
                  "/usr/bin/dbus-run-session",
                  "--",
                  kProgram.string()};
  options.env = all;
  return options;
}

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
  ProgramRun program(program_with(merged(run.environment(), {})));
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
  core::SpawnOptions options = program_with(merged(run.environment(), {}));
  options.program = "/usr/bin/bwrap";
  options.args = {"--dev-bind",
                  "/",
                  "/",
                  "--perms",
                  "0700",
                  "--size",
                  "262144",
                  "--tmpfs",
                  runtime.string(),
                  "--die-with-parent",
                  "--",
                  "/bin/sh",
                  "-c",
                  "head -c 1048576 /dev/zero > \"$1/fill\" 2>/dev/null; exec \"$2\"",
                  "sh",
                  runtime.string(),
                  kProgram.string()};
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
  ProgramRun program(program_with(merged(run.environment(), {})));
  const auto ended = program.ended_or_shown();
  ASSERT_TRUE(ended) << "the program went on" << program.logs();
  ASSERT_TRUE(WIFEXITED(*ended)) << "ended by signal " << WTERMSIG(*ended) << program.logs();
  EXPECT_EQ(WEXITSTATUS(*ended), 101) << program.logs();
  EXPECT_NE(program.err.find("Failed to setup app: cannot write " + entry.string()),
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
  const auto env = merged(run.environment(), set);
  ProgramRun program(root_keeps.empty() && !c.unprivileged ? program_with(env)
                                                           : unprivileged(run, env, root_keeps));
  const auto ended = program.ended_or_shown();
  for (const auto& path : root_keeps) fs::permissions(path, fs::perms::owner_all);
  ASSERT_FALSE(ended) << "ended with status " << *ended << " (signal "
                      << (WIFSIGNALED(*ended) ? WTERMSIG(*ended) : 0) << ")" << program.logs();
  ASSERT_TRUE(program.shown()) << "the window never showed" << program.logs();
  EXPECT_EQ(program.err.find(kUnsandboxed) != std::string::npos, c.unsandboxed) << program.err;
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
