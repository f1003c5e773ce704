// The desktop around the window, on the real program: later starts with files and links, the
// tray menu called over D-Bus, the global shortcut pressed with xdotool, the window manager's
// close, the kept geometry across a restart, the link handler registered with GIO, a shortcut
// that another client already holds, and a program in a folder whose name holds "%" with slow
// and stopped peers of its later starts. Run under `xvfb-run -a dbus-run-session --`.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/unique_fd.h"
#include "hosted_app.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;

namespace velmo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

const fs::path kProgram = fs::path(VELMO_BINARY_DIR) / "velmo-desktop-gui-test";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One start of the program; its standard output and error go to files.
struct Start {
  pid_t pid = -1;
  fs::path out, err;
  std::optional<int> exit_code;

  // Reads the files of a process that someone else started.
  Start(fs::path out_file, fs::path err_file)
      : out(std::move(out_file)), err(std::move(err_file)) {}
  Start(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& logs,
        const std::string& name, const fs::path& program = kProgram) {
    out = logs / (name + ".out");
    err = logs / (name + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Start() { stop(); }

  bool ended() {
    if (exit_code) return true;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return pid <= 0;
  }
  void stop() {
    if (pid <= 0 || ended()) return;
    ::kill(pid, SIGTERM);
    if (!eventually([&] { return ended(); }, 5s)) {
      ::kill(pid, SIGKILL);
      eventually([&] { return ended(); }, 5s);
    }
  }
  // The page's reports: {"check": …, "detail": <parsed JSON>}.
  std::vector<Json> reports() const {
    std::vector<Json> out_reports;
    const std::string text = read_text(out);
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find('\n', start);
      if (end == std::string::npos) break;
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      if (!line.starts_with("GUI ")) continue;
      auto parsed = core::parse_json_strict(std::string_view(line).substr(4));
      if (!parsed || !parsed->is_object()) continue;
      Json report = *parsed;
      if (auto detail = core::parse_json_strict(report.value("detail", std::string())))
        report["detail"] = *detail;
      out_reports.push_back(std::move(report));
    }
    return out_reports;
  }
  std::optional<Json> report(const std::string& check, std::size_t after = 0) const {
    auto all = reports();
    for (std::size_t i = after; i < all.size(); ++i) {
      if (all[i]["check"] == check) return all[i]["detail"];
    }
    return std::nullopt;
  }
  std::optional<Json> wait_report(const std::string& check, std::size_t after = 0,
                                  std::chrono::milliseconds limit = 20s) const {
    std::optional<Json> found;
    eventually([&] { return (found = report(check, after)).has_value(); }, limit);
    return found;
  }
  std::size_t report_count() const { return reports().size(); }
  std::string logs() const {
    return "\n--- output ---\n" + read_text(out) + "\n--- errors ---\n" + read_text(err);
  }
};

// The window "main" of the process: the X window named "Velmo" with its pid.
std::string window_of(pid_t pid) {
  std::string ids =
      shell("xdotool search --all --pid " + std::to_string(pid) + " --name '^Velmo$' 2>/dev/null");
  std::string last;
  std::size_t start = 0;
  while (start < ids.size()) {
    std::size_t end = ids.find('\n', start);
    if (end == std::string::npos) end = ids.size();
    if (end > start) last = ids.substr(start, end - start);
    start = end + 1;
  }
  return last;
}

bool window_viewable(const std::string& window) {
  return !window.empty() &&
         shell("xdotool search --onlyvisible --name '^Velmo$' 2>/dev/null").find(window) !=
             std::string::npos;
}

// The instance name of the window's WM_CLASS, which docks match to desktop entries.
std::string window_class(const std::string& window) {
  std::string out;
  Display* display = XOpenDisplay(nullptr);
  if (!display || window.empty()) return out;
  XClassHint hint{};
  if (XGetClassHint(display, std::stoul(window), &hint) != 0) {
    if (hint.res_name) out = hint.res_name;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  XCloseDisplay(display);
  return out;
}

// As the window manager's close button: WM_DELETE_WINDOW to the window.
void ask_to_close(const std::string& window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

// The bus name and the item ids of the tray menu, read over D-Bus.
struct TrayMenu {
  std::string bus_name;
  std::map<std::string, std::string> ids;  // label -> id
};

constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/velmo_tray/Menu";

std::optional<TrayMenu> find_tray_menu() {
  const std::string names = shell(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.ListNames");
  const std::regex unique("':1\\.[0-9]+'");
  for (std::sregex_iterator it(names.begin(), names.end(), unique), end; it != end; ++it) {
    const std::string name = it->str().substr(1, it->str().size() - 2);
    const std::string layout =
        shell("gdbus call --session --dest " + name + " --object-path " + kMenuPath +
              " --method com.canonical.dbusmenu.GetLayout -- 0 -1 "
              "\"['label']\" 2>/dev/null");
    if (layout.empty()) continue;
    TrayMenu menu{name, {}};
    // The root's children, each written "<(id, {'label': <'text'>}, …)>".
    const std::regex item("<\\(([0-9]+), \\{'label': <'([^']*)'>\\}");
    for (std::sregex_iterator i(layout.begin(), layout.end(), item), e; i != e; ++i) {
      menu.ids[(*i)[2].str()] = (*i)[1].str();
    }
    return menu;
  }
  return std::nullopt;
}

void click(const TrayMenu& menu, const std::string& label) {
  shell("gdbus call --session --dest " + menu.bus_name + " --object-path " + kMenuPath +
        " --method com.canonical.dbusmenu.Event -- " + menu.ids.at(label) +
        " clicked '<\"\">' 0 >/dev/null 2>&1");
}

struct Observed {
  std::string failure;
  std::string logs;
  // Run 1
  std::optional<Json> first_start, startup_files, first_ready;
  std::map<std::string, std::optional<int>> later_exit;  // name -> exit code
  std::map<std::string, std::optional<Json>> events;     // scenario -> page's event report
  std::optional<TrayMenu> tray;
  bool open_shows = false;
  bool open_after_close = false;
  std::optional<int> quit_code;
  std::string desktop_entry, mime_apps, state_file;
  // Run 2
  std::optional<Json> restart_start;
  std::string restart_geometry;
  std::string desktop_entry_again, mime_apps_again;
  std::string handler_lookup;
  // Run 3: started by `gio open`, with the shortcut held by another client.
  std::optional<Json> gio_start, gio_link, gio_ready;
  std::string gio_errors;
  std::optional<int> gio_quit_code;
  // Run 4: the program in a folder whose name holds "%".
  std::optional<Json> percent_ready;
  std::string percent_entry, percent_link;
  fs::path percent_link_target;
  bool trickler_cut = false;
  std::optional<int> stopped_exit;
  std::string stopped_errors;
  std::string window_class;
};

class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY") == nullptr) return;
    seen_ = std::make_unique<Observed>();
    run(*seen_);
  }
  static void TearDownTestSuite() { seen_.reset(); }
  void SetUp() override {
    if (!seen_) GTEST_SKIP() << "no display: run the gui tier under xvfb-run";
  }

  static void run(Observed& seen);
  static std::unique_ptr<Observed> seen_;
};

std::unique_ptr<Observed> Desktop::seen_;

// A same-user peer of the running instance that sends its line a byte every 300 ms, for up to
// 30 s, until the instance hangs up.
class Trickler {
 public:
  explicit Trickler(const fs::path& socket_path) {
    fd_ = core::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (!fd_ ||
        ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return;
    }
    thread_ = std::thread([this] {
      for (int i = 0; i < 100 && !stop_; ++i) {
        if (::send(fd_.get(), "{", 1, MSG_NOSIGNAL) != 1) {
          cut_ = true;
          return;
        }
        ++sent_;
        std::this_thread::sleep_for(300ms);
      }
    });
  }
  ~Trickler() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool started() {
    return eventually([&] { return sent_ >= 2; }, 5s);
  }
  bool cut(std::chrono::milliseconds limit) {
    return eventually([&] { return cut_.load(); }, limit);
  }

 private:
  core::UniqueFd fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, cut_{false};
  std::atomic<int> sent_{0};
};

// A later start: hands over and ends; the page then reports the event it caused.
void later_start(Observed& seen, Start& first, const std::string& scenario,
                 const std::vector<std::string>& args, const fs::path& cwd, const fs::path& logs) {
  const std::size_t before = first.report_count();
  Start later(args, cwd, logs, scenario);
  eventually([&] { return later.ended(); }, 15s);
  seen.later_exit[scenario] = later.exit_code;
  seen.events[scenario] = first.wait_report("event", before);
  first.wait_report("hidden", before);
}

void Desktop::run(Observed& seen) {
  velmo::testing::TempHome home;
  const fs::path logs = home.path() / "logs";
  const fs::path runtime = home.path() / "run";
  const fs::path work = home.path() / "work";
  fs::create_directories(logs);
  fs::create_directories(work / "sub");
  ::mkdir(runtime.c_str(), 0700);
  std::ofstream(work / "a.txt") << "a";
  std::ofstream(work / "sub" / "b.txt") << "b";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("VELMO_GUI_MODE", "desktop", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  const fs::path data = home.path() / ".local/share";
  const fs::path entry = data / "applications/ai.tarnex.velmo.desktop";
  const fs::path mimeapps = home.path() / ".config/mimeapps.list";
  const fs::path state = data / "ai.tarnex.velmo/.window-state.json";

  {
    // Run 1: a relative file on the first start's command line.
    Start first({"a.txt"}, work, logs, "first");
    seen.first_start = first.wait_report("desktop start");
    seen.startup_files = first.wait_report("event");
    seen.first_ready = first.wait_report("desktop ready");
    if (!seen.first_ready) {
      seen.failure = "the first start never got ready";
      seen.logs = first.logs();
      return;
    }
    later_start(seen, first, "file", {(work / "a.txt").string()}, "/", logs);
    later_start(seen, first, "link", {"velmo://x"}, "/", logs);
    later_start(seen, first, "relative", {"b.txt"}, work / "sub", logs);

    seen.tray = find_tray_menu();
    if (seen.tray && seen.tray->ids.contains("Quick Generate")) {
      const std::size_t before = first.report_count();
      click(*seen.tray, "Quick Generate");
      seen.events["tray"] = first.wait_report("event", before);
      first.wait_report("hidden", before);
    }
    {
      const std::size_t before = first.report_count();
      shell("xdotool key ctrl+shift+p");
      seen.events["shortcut"] = first.wait_report("event", before);
      first.wait_report("hidden", before);
    }
    const std::string window = window_of(first.pid);
    if (seen.tray && seen.tray->ids.contains("Open Velmo")) {
      click(*seen.tray, "Open Velmo");
      seen.open_shows = eventually([&] { return window_viewable(window); }, 5s);
      const std::size_t before = first.report_count();
      ask_to_close(window);
      seen.events["close"] = first.wait_report("event", before);
      first.wait_report("hidden", before);
      // Still there to be shown again.
      click(*seen.tray, "Open Velmo");
      seen.open_after_close = eventually([&] { return window_viewable(window); }, 5s);
      // A geometry to keep: the window manager's part, done by hand.
      shell("xdotool windowmove " + window + " 100 120 windowsize " + window + " 1100 700");
      std::this_thread::sleep_for(1500ms);
      click(*seen.tray, "Quit Velmo");
      eventually([&] { return first.ended(); }, 10s);
      seen.quit_code = first.exit_code;
    }
    seen.logs += first.logs();
    seen.desktop_entry = read_text(entry);
    seen.mime_apps = read_text(mimeapps);
    seen.state_file = read_text(state);
  }
  {
    // Run 2: the kept geometry, a window that still starts hidden, the same registration.
    Start again({}, work, logs, "again");
    seen.restart_start = again.wait_report("desktop start");
    again.wait_report("desktop ready");
    shell("xdotool windowmap " + window_of(again.pid) + " 2>/dev/null");
    std::this_thread::sleep_for(300ms);
    seen.restart_geometry = shell("xdotool getwindowgeometry " + window_of(again.pid));
    seen.desktop_entry_again = read_text(entry);
    seen.mime_apps_again = read_text(mimeapps);
    seen.handler_lookup = shell("gio mime x-scheme-handler/velmo 2>&1");
    if (auto tray = find_tray_menu(); tray && tray->ids.contains("Quit Velmo")) {
      click(*tray, "Quit Velmo");
    }
    eventually([&] { return again.ended(); }, 10s);
    seen.logs += again.logs();
  }
  {
    // Run 3: `gio open` starts the program with the link while another client holds the
    // shortcut.
    Display* display = XOpenDisplay(nullptr);
    if (display) {
      XGrabKey(display, XKeysymToKeycode(display, XK_p), ControlMask | ShiftMask,
               DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
      XSync(display, False);
    }
    const fs::path out = logs / "gio.out";
    const fs::path err = logs / "gio.err";
    shell("cd / && gio open 'velmo://from-gio?x=1' >" + out.string() + " 2>" + err.string());
    Start reader(out, err);
    seen.gio_start = reader.wait_report("desktop start");
    seen.gio_link = reader.wait_report("event");
    seen.gio_ready = reader.wait_report("desktop ready");
    seen.gio_errors = read_text(err);
    if (auto tray = find_tray_menu(); tray && tray->ids.contains("Quit Velmo")) {
      click(*tray, "Quit Velmo");
    }
    // The program is gio's child, not ours: its end shows as the lock coming free.
    // The program is gio's child, not ours: its end shows as its lock coming free.
    const fs::path lock = runtime / "ai.tarnex.velmo/instance.lock";
    eventually(
        [&] {
          core::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
          return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
        },
        10s);

    seen.logs += reader.logs();
    if (display) XCloseDisplay(display);
  }
  {
    // Run 4: the program started from a folder whose name holds "%", a link opened through the
    // handler it registered, and later starts while a peer spreads its line out and while the
    // running instance is stopped.
    const fs::path folder = home.path() / "apps 100%";
    const fs::path program = folder / kProgram.filename();
    fs::create_directories(folder);
    std::error_code ec;
    fs::create_hard_link(kProgram, program, ec);
    if (ec) fs::copy_file(kProgram, program, ec);
    // The page extension and the playback element are found beside the program.
    for (const char* beside : {"velmo-bridge", "velmo-gst"}) {
      fs::create_directory_symlink(kProgram.parent_path() / beside, folder / beside, ec);
    }
    Start first({}, work, logs, "percent", program);
    seen.percent_ready = first.wait_report("desktop ready");
    seen.percent_entry = read_text(entry);
    seen.percent_link = (data / "ai.tarnex.velmo/velmo-desktop").string();
    seen.percent_link_target = fs::read_symlink(seen.percent_link, ec);
    seen.window_class = window_class(window_of(first.pid));
    if (seen.percent_ready) {
      {
        const std::size_t before = first.report_count();
        shell("cd / && gio open 'velmo://through-the-link' >/dev/null 2>&1");
        seen.events["percent link"] = first.wait_report("event", before);
        first.wait_report("hidden", before);
      }
      {
        Trickler trickler(runtime / "ai.tarnex.velmo/instance.sock");
        if (trickler.started()) {
          later_start(seen, first, "while trickling", {"velmo://while-trickling"}, "/", logs);
          seen.trickler_cut = trickler.cut(10s);
        }
      }
      {
        ::kill(first.pid, SIGSTOP);
        Start later({"velmo://while-stopped"}, "/", logs, "stopped", program);
        eventually([&] { return later.ended(); }, 20s);
        seen.stopped_exit = later.exit_code;
        seen.stopped_errors = read_text(later.err);
        later.stop();
        ::kill(first.pid, SIGCONT);
      }
      if (auto tray = find_tray_menu(); tray && tray->ids.contains("Quit Velmo")) {
        click(*tray, "Quit Velmo");
      }
      eventually([&] { return first.ended(); }, 10s);
    }
    seen.logs += first.logs();
  }
}

Json event(const std::string& name, Json payload) {
  return Json{{"name", name}, {"payload", std::move(payload)}, {"visible", true}};
}

// The page's report without its sequence number.
Json without_seq(std::optional<Json> report) {
  if (!report) return nullptr;
  report->erase("seq");
  return *report;
}

TEST_F(Desktop, FirstStartIsHiddenAndGetsItsRelativeFileMadeAbsolute) {
  ASSERT_TRUE(seen_->failure.empty()) << seen_->failure << seen_->logs;
  ASSERT_TRUE(seen_->first_start) << seen_->logs;
  EXPECT_EQ((*seen_->first_start)["visible"], false);
  EXPECT_TRUE((*seen_->first_start)["current"].is_null());
  ASSERT_TRUE(seen_->startup_files) << seen_->logs;
  const Json files = (*seen_->startup_files)["payload"];
  ASSERT_TRUE(files.is_array() && files.size() == 1) << files;
  EXPECT_TRUE(files[0].get<std::string>().ends_with("/work/a.txt")) << files;
  EXPECT_TRUE(fs::path(files[0].get<std::string>()).is_absolute());
}

TEST_F(Desktop, LaterStartsEndAtOnceAndTheRunningPageGetsTheirFilesAndLinks) {
  ASSERT_TRUE(seen_->failure.empty()) << seen_->failure << seen_->logs;
  for (const char* scenario : {"file", "link", "relative"}) {
    EXPECT_EQ(seen_->later_exit[scenario], 0) << scenario;
  }
  ASSERT_TRUE(seen_->events["file"]) << seen_->logs;
  const std::string work = (*seen_->events["file"])["payload"][0].get<std::string>();
  EXPECT_EQ(without_seq(seen_->events["file"]), event("os-open-files", Json::array({work})));
  EXPECT_EQ(without_seq(seen_->events["link"]), event("deep-link", "velmo://x"));
  const std::string b = (fs::path(work).parent_path() / "sub" / "b.txt").string();
  EXPECT_EQ(without_seq(seen_->events["relative"]), event("os-open-files", Json::array({b})));
}

TEST_F(Desktop, TrayMenuOverDBusShowsGeneratesAndQuits) {
  ASSERT_TRUE(seen_->tray) << "no tray menu on the session bus" << seen_->logs;
  std::vector<std::string> labels;
  for (const auto& [label, id] : seen_->tray->ids) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Velmo", "Quick Generate", "Quit Velmo"}));
  EXPECT_EQ(without_seq(seen_->events["tray"]), event("tray-quick-generate", nullptr));
  EXPECT_TRUE(seen_->open_shows);
  EXPECT_EQ(seen_->quit_code, 0) << seen_->logs;
}

TEST_F(Desktop, GlobalShortcutShowsTheWindowAndSendsGlobalQuick) {
  EXPECT_EQ(without_seq(seen_->events["shortcut"]), event("global-quick", nullptr)) << seen_->logs;
}

TEST_F(Desktop, CloseIsInterceptedAndTheWindowStays) {
  EXPECT_EQ(without_seq(seen_->events["close"]), event("close-requested", nullptr)) << seen_->logs;
  EXPECT_TRUE(seen_->open_after_close);  // the window still exists after the close
}

TEST_F(Desktop, GeometrySurvivesARestartAndTheWindowStillStartsHidden) {
  auto kept = core::parse_json_strict(seen_->state_file);
  ASSERT_TRUE(kept && kept->is_object()) << seen_->state_file;
  EXPECT_EQ((*kept)["main"], (Json{{"x", 100},
                                   {"y", 120},
                                   {"width", 1100},
                                   {"height", 700},
                                   {"maximized", false},
                                   {"fullscreen", false}}));
  ASSERT_TRUE(seen_->restart_start) << seen_->logs;
  EXPECT_EQ((*seen_->restart_start)["visible"], false);
  EXPECT_NE(seen_->restart_geometry.find("Position: 100,120"), std::string::npos)
      << seen_->restart_geometry;
  EXPECT_NE(seen_->restart_geometry.find("Geometry: 1100x700"), std::string::npos)
      << seen_->restart_geometry;
}

TEST_F(Desktop, LinkHandlerIsRegisteredIdenticallyOnEveryStart) {
  EXPECT_NE(seen_->desktop_entry.find("MimeType=x-scheme-handler/velmo;\n"), std::string::npos)
      << seen_->desktop_entry;
  EXPECT_NE(seen_->desktop_entry.find("Exec=\"" + kProgram.string() + "\" %u\n"), std::string::npos)
      << seen_->desktop_entry;
  EXPECT_EQ(seen_->desktop_entry_again, seen_->desktop_entry);
  EXPECT_NE(seen_->mime_apps.find("x-scheme-handler/velmo=ai.tarnex.velmo.desktop"),
            std::string::npos)
      << seen_->mime_apps;
  EXPECT_EQ(seen_->mime_apps_again, seen_->mime_apps);
  EXPECT_NE(seen_->handler_lookup.find("Default application for “x-scheme-handler/velmo”: "
                                       "ai.tarnex.velmo.desktop"),
            std::string::npos)
      << seen_->handler_lookup;
}

TEST_F(Desktop, GioOpenStartsTheProgramWithTheLink) {
  ASSERT_TRUE(seen_->gio_start) << seen_->logs;
  EXPECT_EQ((*seen_->gio_start)["current"], Json::array({"velmo://from-gio?x=1"}));
  EXPECT_EQ(without_seq(seen_->gio_link), event("deep-link", "velmo://from-gio?x=1"));
}

TEST_F(Desktop, AHeldShortcutIsReportedAndTheProgramRunsOn) {
  EXPECT_NE(seen_->gio_errors.find("CmdOrCtrl+Shift+P is unavailable: "), std::string::npos)
      << seen_->gio_errors;
  EXPECT_TRUE(seen_->gio_ready) << seen_->logs;
}

TEST_F(Desktop, AProgramInAFolderWithAPercentSignStartsAndOpensLinks) {
  ASSERT_TRUE(seen_->percent_ready) << seen_->logs;
  // The entry names the program through a link without "%", which GIO can find.
  EXPECT_NE(seen_->percent_entry.find("Exec=\"" + seen_->percent_link + "\" %u\n"),
            std::string::npos)
      << seen_->percent_entry;
  EXPECT_EQ(seen_->percent_link_target.filename(), kProgram.filename());
  EXPECT_NE(seen_->percent_link_target.string().find("/apps 100%/"), std::string::npos)
      << seen_->percent_link_target;
  EXPECT_EQ(without_seq(seen_->events["percent link"]),
            event("deep-link", "velmo://through-the-link"))
      << seen_->logs;
}

TEST_F(Desktop, ThePackagedEntryNamesTheWindowsClass) {
  const std::string entry =
      read_text(fs::path(VELMO_SOURCE_DIR) / "packaging/velmo-desktop.desktop");
  ASSERT_FALSE(seen_->window_class.empty()) << seen_->logs;
  EXPECT_NE(entry.find("\nStartupWMClass=" + seen_->window_class + "\n"), std::string::npos)
      << seen_->window_class << "\n"
      << entry;
}

TEST_F(Desktop, APeerSpreadingItsLineOutHoldsUpNoOtherStart) {
  ASSERT_TRUE(seen_->percent_ready) << seen_->logs;
  EXPECT_EQ(seen_->later_exit["while trickling"], 0) << seen_->logs;
  EXPECT_EQ(without_seq(seen_->events["while trickling"]),
            event("deep-link", "velmo://while-trickling"))
      << seen_->logs;
  EXPECT_TRUE(seen_->trickler_cut) << "the running instance never hung up on the slow peer";
}

TEST_F(Desktop, ALaterStartGivesUpOnAStoppedInstanceAndSaysSo) {
  ASSERT_TRUE(seen_->percent_ready) << seen_->logs;
  EXPECT_EQ(seen_->stopped_exit, 101) << "the later start still waits for the stopped instance";
  EXPECT_NE(seen_->stopped_errors.find("the running instance did not take this start within 5 s"),
            std::string::npos)
      << seen_->stopped_errors;
}

}  // namespace
}  // namespace velmo::gui
