// The gui tier: starts the real program once under the session's display with the test page,
// collects the page's checks from its standard output, keeps one screenshot, and reports each
// check as a test. Run under `xvfb-run -a dbus-run-session --` with NO_AT_BRIDGE=1.

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "program_run.h"
#include "sandbox_check.h"
#include "wait_until.h"

namespace velmo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This bounds only the wait for the page to report "done". run_program may afterwards spend up to
// 60 s waiting for the navigation line and 10 s for the program to end.
constexpr auto kHardTimeout = 240s;
// The text has to match the program's line on standard error byte for byte. It includes the line
// break, so a line still being written does not count.
constexpr std::string_view kNavigationRefused =
    "velmo: refused a navigation away from the app to https://example.invalid/elsewhere\n";

// ok starts as false, so a report that leaves it out counts as a failure. expect_check prints
// detail only when the check failed.
struct Check {
  bool ok = false;
  std::string detail;
};

// What the run of the program and its page came to.
struct PageRun {
  bool started = false;
  bool finished = false;            // the page reported "done"
  bool navigation_refused = false;  // the program said so on its standard error
  std::string failure;              // why the run itself went wrong
  // Keyed by the name the page reports, so a later report under the same name replaces the earlier
  // one. run_program adds "web process sandboxed" and "screenshot" itself.
  std::map<std::string, Check> checks;
  // Both texts are read again once the program has been told to end. They go into the failure
  // messages, and some tests search the errors.
  std::string output;
  std::string errors;
};

// A file that cannot be opened gives an empty string, so polling before the program has written
// anything needs no special case.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each poll passes the whole output again from its beginning. That does no harm, since every
// report is stored under its name and reading it twice gives the same map. The "GUI " prefix is
// what the gui_report command prints; other output is passed over.
void parse_checks(const std::string& output, PageRun& run) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) break;  // an unfinished line waits for the next poll
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("GUI ")) continue;
    auto parsed =
        core::parse_json_strict(std::string_view(line).substr(4), core::DuplicateKeys::refuse);
    // A report that does not parse is dropped, so its check later shows up in expect_check as
    // never reported.
    if (!parsed || !parsed->is_object()) continue;
    const std::string name = parsed->value("check", std::string());
    run.checks[name] = Check{parsed->value("ok", false), parsed->value("detail", std::string())};
    if (name == "done") run.finished = true;
  }
}

// The whole X screen, as the user would see it.
bool save_screenshot(const fs::path& path) {
  // Unlike gdk_init, this returns false where the display cannot be opened instead of ending the
  // test process.
  if (!gdk_init_check(nullptr, nullptr)) return false;
  // GDK owns the root window, so it is not released here; the pixbuf taken from it belongs to this
  // function and is.
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
  if (!pixels) return false;
  const bool saved = gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  return saved;
}

// The sandbox check, with the program's own word on the sandbox if it said one.
Check web_process_sandbox(pid_t program, const fs::path& home, const std::string& errors) {
  std::string said;
  std::istringstream lines(errors);
  // Stops at the first line that mentions the sandbox. The line is only added to a failed check's
  // detail and never decides the result.
  for (std::string line; said.empty() && std::getline(lines, line);) {
    if (line.find("sandbox") != std::string::npos) said = "\n" + line;
  }
  const auto checked = check_web_process_sandbox(program, home, false);
  if (!checked) return Check{false, checked.error() + said};
  return Check{true, std::to_string(*checked) + " web processes"};
}

// Prepares a home folder, starts the program and polls its output until the page is done, the
// program ends or the time runs out. Then it makes the checks that need the program alive, ends it
// and keeps its output. `home` is declared before `program`, so it is destroyed after it and the
// folder outlasts the program object.
PageRun run_program() {
  PageRun run;
  RunHome home;
  // Both preparation steps return an empty string on success and otherwise the reason. On a
  // failure `started` stays false, which SetUp reports together with that reason.
  run.failure = seed_media_cache(home.home.path());
  if (run.failure.empty()) run.failure = plant_private_files(home.home.path());
  if (!run.failure.empty()) return run;
  // Into files: the page reads its standard error back through gui_said.
  const fs::path out_path = home.home / "stdout.txt";
  const fs::path err_path = home.home / "stderr.txt";
  ProgramRun program(
      written_to(program_options(home.environment({}, "checks")), out_path, err_path));
  if (!program.started()) {
    run.failure = "cannot start " + kProgram.string() + ": " + program.err;
    return run;
  }
  run.started = true;

  bool exited = false;
  // An error from try_wait counts as still running. Once the end has been seen, `exited` stays
  // true.
  const auto ended = [&] {
    if (auto waited = program.child.try_wait(); waited && *waited) exited = true;
    return exited;
  };
  const bool settled = testing::wait_until(
      [&] {
        parse_checks(read_text(out_path), run);
        // The program may write its last lines and end between the read above and this look.
        // Without the second read, a "done" among them would be lost and the run reported as cut
        // short.
        if (!exited && ended()) parse_checks(read_text(out_path), run);
        return run.finished || exited;
      },
      kHardTimeout, 100ms);
  if (!run.finished) {
    // The wait also succeeds when the program ends, so without "done" a settled wait can only mean
    // that it ended early.
    run.failure = settled ? "the program ended before the page was done"
                          : "the page was not done within the time-out";
  }
  // These steps look at the live process and its window, so they must come before SIGTERM. They
  // run after a time-out too. If the program has already ended, their checks stay absent and
  // expect_check reports them as missing.
  if (!exited) {
    // The page's last check asked for a navigation away; the program's answer comes on its own.
    run.navigation_refused = testing::wait_until(
        [&] { return read_text(err_path).find(kNavigationRefused) != std::string::npos; }, 60s,
        100ms);
    run.checks["web process sandboxed"] =
        web_process_sandbox(program.child.pid(), home.home.path(), read_text(err_path));
    // The page's last look, kept as the run's artefact.
    if (!save_screenshot(fs::path(VELMO_BINARY_DIR) / "gui-screenshot.png")) {
      run.checks["screenshot"] = Check{false, "no screenshot of the display"};
    } else {
      run.checks["screenshot"] = Check{true, ""};
    }
    ::kill(program.child.pid(), SIGTERM);
    // Gives the program time to write its last lines before the files are read for good. The
    // result is ignored: after 10 s the run goes on with what is there.
    testing::wait_until(ended, 10s, 100ms);
  }
  run.output = read_text(out_path);
  run.errors = read_text(err_path);
  return run;
}

// All tests share one run of the program, made before the first of them; each test only looks up
// results, so their order does not matter.
class Gui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a display run_ stays null, and SetUp skips each test instead of failing it.
    if (std::getenv("DISPLAY") == nullptr) return;
    run_ = std::make_unique<PageRun>(run_program());
  }
  static void TearDownTestSuite() { run_.reset(); }

  void SetUp() override {
    if (!run_) GTEST_SKIP() << "no display: run the gui tier under xvfb-run";
    // A fatal failure in SetUp keeps the test's body from running, so a program that never started
    // gives this one message per test.
    ASSERT_TRUE(run_->started) << run_->failure;
  }

  // The ASSERT returns from this function only, so a test that expects two checks still looks at
  // the second when the first is missing.
  static void expect_check(const std::string& name) {
    auto it = run_->checks.find(name);
    ASSERT_NE(it, run_->checks.end()) << "the page never reported \"" << name << "\". "
                                      << run_->failure << "\n--- program output ---\n"
                                      << run_->output << "\n--- errors ---\n"
                                      << run_->errors;
    EXPECT_TRUE(it->second.ok) << name << ": " << it->second.detail;
  }

  static std::unique_ptr<PageRun> run_;
};

std::unique_ptr<PageRun> Gui::run_;

TEST_F(Gui, PageRunsToTheEnd) {
  EXPECT_TRUE(run_->finished) << run_->failure << "\n--- program output ---\n"
                              << run_->output << "\n--- errors ---\n"
                              << run_->errors;
  expect_check("screenshot");
}
TEST_F(Gui, BridgeIsInstalledAndTheNativeObjectHidden) {
  expect_check("bridge installed");
}
TEST_F(Gui, WindowIsShownAfterAppReady) {
  expect_check("shown after app_ready");
}
TEST_F(Gui, JsonCommandsRoundTrip) {
  expect_check("json round trips");
}
TEST_F(Gui, RawAnswerOf64MiBArrivesIntact) {
  expect_check("raw answer 64 MiB");
}
TEST_F(Gui, RawBodyOf64MiBArrivesIntact) {
  expect_check("raw body 64 MiB");
}
TEST_F(Gui, RawBuffersOfEdgeSizes) {
  expect_check("raw edge sizes");
}
TEST_F(Gui, ChannelMessagesArriveInOrderBeforeTheAnswer) {
  expect_check("channel 1000 messages before the answer");
}
TEST_F(Gui, EventReachesThePageListener) {
  expect_check("event reaches the listener");
}
TEST_F(Gui, UnknownCommandIsNotFound) {
  expect_check("unknown command");
}
TEST_F(Gui, DroppedAnswerFailsTheCall) {
  expect_check("dropped answer");
}
TEST_F(Gui, ConcurrentCallsAreEachAnsweredOnce) {
  expect_check("400 concurrent calls");
}
TEST_F(Gui, SchemesServeTheFrontEndAndTheMediaCache) {
  expect_check("schemes answer");
}
TEST_F(Gui, MediaSchemeServesImagesAndRanges) {
  expect_check("media image loads");
  expect_check("media range answer");
}

TEST_F(Gui, VideoPlaysAndSeeksACachedProxy) {
  expect_check("media video plays and seeks");
}

TEST_F(Gui, WebProcessRunsInItsSandbox) {
  expect_check("web process sandboxed");
}
// For root bubblewrap makes no user namespace: the web process would keep root's capabilities.
TEST_F(Gui, AsRootTheProgramSaysThatTheSandboxCannotContainTheWebProcess) {
  const std::string said = "velmo: the sandbox cannot contain the web process: ";
  const auto at = run_->errors.find(said);
  // For any other user the line must not appear at all, and the rest of the test does not apply.
  if (::geteuid() != 0) {
    EXPECT_EQ(at, std::string::npos) << run_->errors;
    return;
  }
  ASSERT_NE(at, std::string::npos) << run_->errors;
  // Cuts out the one line: a match at 10 with its line break at 90 gives 80 characters. Without a
  // line break the count becomes huge and substr takes the rest of the text.
  const std::string line = run_->errors.substr(at, run_->errors.find('\n', at) - at);
  EXPECT_NE(line.find("root"), std::string::npos) << line;
  EXPECT_EQ(run_->errors.find(said, at + 1), std::string::npos) << "said more than once";
}

TEST_F(Gui, WebGlDraws) {
  expect_check("webgl draws");
}

TEST_F(Gui, PolicyBlocksInlineScriptsAndOnlyPagesCarryIt) {
  expect_check("policy blocks inline scripts");
}
TEST_F(Gui, PolicyBlocksOtherHostsAndTheLoopbackNames) {
  expect_check("policy blocks other hosts");
}
TEST_F(Gui, HostCommandsPassTheAccessCheck) {
  expect_check("host commands pass the access check");
}
TEST_F(Gui, SecondWindowIsRefusedEveryCommand) {
  expect_check("second window is refused");
}
TEST_F(Gui, IframeGetsNoBridge) {
  expect_check("iframe gets no bridge");
}
TEST_F(Gui, MainFrameStaysOnThePageWhenSentToABlob) {
  expect_check("main frame keeps the page");
}
TEST_F(Gui, NavigationAwayIsRefused) {
  expect_check("navigation away refused");
  // The page's check covers its own side; this one asks that the program also said so on standard
  // error.
  EXPECT_TRUE(run_->navigation_refused)
      << "the program never said that it refused the navigation\n--- errors ---\n"
      << run_->errors;
}

}  // namespace
}  // namespace velmo::gui
