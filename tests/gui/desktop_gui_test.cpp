// The desktop around the window, on the real program: later starts with files and links, the
// tray menu called over D-Bus, the global shortcut pressed with xdotool, the window manager's
// close, the kept geometry across a restart, the link handler registered with GIO, a shortcut
// that another client already holds, and a program in a folder whose name holds "%" with slow
// and stopped peers of its later starts. Run under `xvfb-run -a dbus-run-session --`.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
#include <vector>

#include "core/app_folders.h"
#include "core/json.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "program_run.h"
#include "scenario.h"
#include "scoped_environment.h"
#include "temp_dir.h"
#include "wait_until.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace velmo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return testing::wait_until(done, limit, 50ms);
}

// One start of the program; its standard output and error go to files.
struct Start {
  pid_t pid = -1;
  fs::path out, err;
  std::optional<int> exit_code;
  // None for a process that someone else started.
  std::optional<ProgramRun> run;

  // Reads the files of a process that someone else started.
  Start(fs::path out_file, fs::path err_file)
      : out(std::move(out_file)), err(std::move(err_file)) {}
  // In this process's environment, which programs that start it too (gio, xdg-open) inherit.
  Start(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& logs,
        const std::string& name, const fs::path& program = kProgram)
      : out(logs / (name + ".out")), err(logs / (name + ".err")) {
    auto options = program_options(core::current_environment(), cwd, args);
    options.program = program;
    run.emplace(written_to(std::move(options), out, err));
    if (run->started()) pid = run->child.pid();
  }
  ~Start() { stop(); }

  bool ended() {
    if (exit_code) return true;
    if (pid <= 0) return true;
    if (auto waited = run->child.try_wait(); waited && *waited) {
      const int status = **waited;
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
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
      auto parsed = core::parse_json_strict(line.substr(4), core::DuplicateKeys::refuse);
      if (!parsed || !parsed->is_object()) continue;
      Json report = *parsed;
      if (auto detail = core::parse_json_strict(report.value("detail", std::string()),
                                                core::DuplicateKeys::refuse))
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
                                  std::chrono::milliseconds limit = 60s) const {
    std::optional<Json> found;
    eventually([&] { return (found = report(check, after)).has_value(); }, limit);
    return found;
  }
  std::size_t report_count() const { return reports().size(); }
  std::string logs() const {
    return "\n--- output ---\n" + read_text(out) + "\n--- errors ---\n" + read_text(err);
  }
};

// One 32-bit item of a window's property (a pid, a window), if it has one.
std::optional<unsigned long> property_item(Display* display, Window window, const char* name,
                                           Atom type) {
  const Atom property = XInternAtom(display, name, True);
  if (property == None) return std::nullopt;
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual, &format, &items,
                         &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<unsigned long> item;
  if (data && format == 32 && items == 1) item = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return item;
}

bool has_class(Display* display, Window window, const char* res_name) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  const bool same = hint.res_name && std::string(hint.res_name) == res_name;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return same;
}

bool has_title(Display* display, Window window, const char* title) {
  char* name = nullptr;
  if (!XFetchName(display, window, &name) || !name) return false;
  const bool same = std::string(name) == title;
  XFree(name);
  return same;
}

// The program's window "main": the top-level of `pid` titled "Velmo" with the program's class.
// The process has two more top-levels of that title: GDK's hidden leader window (the same class;
// it leads itself) and the tray's window (class "velmo-tray"). 0 when there is none yet. No
// window manager runs under Xvfb, so the top-levels are the root's children.
Window main_window_of(pid_t pid) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  Window found = 0, root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      const Window w = children[i];
      if (property_item(display, w, "_NET_WM_PID", XA_CARDINAL) != static_cast<unsigned long>(pid))
        continue;
      if (property_item(display, w, "WM_CLIENT_LEADER", XA_WINDOW) == w) continue;
      if (has_class(display, w, "ai.tarnex.velmo") && has_title(display, w, "Velmo")) found = w;
    }
    if (children) XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

bool window_viewable(Window window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XWindowAttributes attributes{};
  const bool viewable = window && XGetWindowAttributes(display, window, &attributes) &&
                        attributes.map_state == IsViewable;
  XCloseDisplay(display);
  return viewable;
}

// The instance name of the window's WM_CLASS, which docks match to desktop entries.
std::string window_class(Window window) {
  std::string out;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return out;
  XClassHint hint{};
  if (window != 0 && XGetClassHint(display, window, &hint) != 0) {
    if (hint.res_name) out = hint.res_name;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  XCloseDisplay(display);
  return out;
}

// As the window manager's close button: WM_DELETE_WINDOW to the window.
void ask_to_close(Window window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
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

// Whether the bus's peer `name` is a run of the program, by the file its process runs.
bool is_the_program(const std::string& name) {
  const std::string answer = shell(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.GetConnectionUnixProcessID " +
      name + " 2>/dev/null");
  // "(uint32 1234,)"
  const std::regex pid("uint32 ([0-9]+)");
  std::smatch found;
  if (!std::regex_search(answer, found, pid)) return false;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + found[1].str() + "/exe", ec);
  return !ec && exe.filename().string().starts_with("velmo-desktop");
}

std::optional<TrayMenu> find_tray_menu() {
  const std::string names = shell(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.ListNames");
  const std::regex unique("':1\\.[0-9]+'");
  for (std::sregex_iterator it(names.begin(), names.end(), unique), end; it != end; ++it) {
    const std::string name = it->str().substr(1, it->str().size() - 2);
    // Only the program is asked: another peer (the accessibility bus's launcher) may leave an
    // unknown call unanswered until the bus's limit.
    if (!is_the_program(name)) continue;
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

// The tray menu once it is on the bus with the item `label`.
std::optional<TrayMenu> wait_for_tray_menu(const std::string& label) {
  std::optional<TrayMenu> menu;
  eventually([&] { return (menu = find_tray_menu()) && menu->ids.contains(label); }, 30s);
  return menu;
}

void click(const TrayMenu& menu, const std::string& label) {
  shell("gdbus call --session --dest " + menu.bus_name + " --object-path " + kMenuPath +
        " --method com.canonical.dbusmenu.Event -- " + menu.ids.at(label) +
        " clicked '<\"\">' 0 >/dev/null 2>&1");
}

// The window state the first start keeps after the test moved and sized its window.
Json kept_main() {
  return Json{{"x", 100},      {"y", 120},           {"width", 1100},
              {"height", 700}, {"maximized", false}, {"fullscreen", false}};
}

bool kept_geometry(const std::string& state_file) {
  auto kept = core::parse_json_strict(state_file, core::DuplicateKeys::refuse);
  return kept && kept->is_object() && (*kept)["main"] == kept_main();
}

// xdotool's reading of a window at the kept place and size.
bool restored(const std::string& reading) {
  return reading.find("Position: 100,120") != std::string::npos &&
         reading.find("Geometry: 1100x700") != std::string::npos;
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
  bool geometry_kept = false;  // the state file held the new geometry before the quit
  std::string desktop_entry, mime_apps, state_file;
  // Run 2
  std::optional<Json> restart_start;
  std::string restart_geometry;  // xdotool's last reading of the window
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
  std::string percent_outside;  // what the link inside the folder at the link's name reached
  bool trickler_cut = false;
  std::optional<int> stopped_exit;
  std::string stopped_errors;
  std::string window_class;
  bool stopped_start_taken_later = false;  // the page got the given-up start after the resume
  std::string generic_open_errors;         // xdg-open's own output in its generic mode
  // Run 5: the program in folders whose names are no plain text.
  struct OddFolder {
    std::optional<Json> ready;
    std::string entry, errors;
    std::optional<Json> link_event;
  };
  std::map<std::string, OddFolder> odd_folders;  // scenario -> what it showed
  std::optional<int> unnamed_exit;
  std::string unnamed_errors;
  // Run 6: a runtime folder with a long path.
  std::optional<Json> long_runtime_ready;
  std::string long_runtime_errors;
  std::optional<int> long_runtime_later_exit;
};

class Desktop : public OnceScenario<Desktop, Observed> {
 public:
  static void run(Observed& seen);
};

// A same-user peer of the running instance that sends its line a byte every 300 ms, for up to
// 30 s, until the instance hangs up.
class Trickler {
 public:
  explicit Trickler(const fs::path& socket_path) {
    fd_ = core::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Through the open folder, as a later start reaches it: the path may be longer than an
    // address holds.
    const core::UniqueFd folder(
        ::open(socket_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", folder.get(),
                  socket_path.filename().c_str());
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
        std::this_thread::sleep_for(300ms);  // the trickle's pace: a slow peer, not a wait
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

// The program with real copies of the folders it loads from beside it.
void copy_program(const fs::path& folder) {
  fs::create_directories(folder);
  std::error_code ec;
  fs::copy_file(kProgram, folder / kProgram.filename(), ec);
  for (const char* beside : {"velmo-bridge", "velmo-gst"}) {
    fs::copy(kProgram.parent_path() / beside, folder / beside, fs::copy_options::recursive, ec);
  }
}

// The Exec line of a desktop entry naming `program` (quoted only where a character needs it).
std::string exec_line(const std::string& program) {
  const bool quoted = program.find_first_of(" \t\n\"'\\><~|&;$*?#`()") != std::string::npos;
  return "\nExec=" + (quoted ? "\"" + program + "\"" : program) + " %u\n";
}

// A later start: hands over and ends; the page then reports the event it caused.
void later_start(Observed& seen, Start& first, const std::string& scenario,
                 const std::vector<std::string>& args, const fs::path& cwd, const fs::path& logs) {
  const std::size_t before = first.report_count();
  Start later(args, cwd, logs, scenario);
  eventually([&] { return later.ended(); }, 30s);
  seen.later_exit[scenario] = later.exit_code;
  seen.events[scenario] = first.wait_report("event", before);
  first.wait_report("hidden", before);
}

void Desktop::run(Observed& seen) {
  RunHome run;
  // gio and xdg-open start the program too: they take the run's environment from this process.
  testing::ScopedEnvironment environment;
  for (const auto& [name, value] : run.variables()) environment.set(name, value);
  const testing::TempDir& home = run.home;
  const fs::path logs = home.path() / "logs";
  const fs::path runtime = home.path() / "run";
  const fs::path work = home.path() / "work";
  fs::create_directories(logs);
  fs::create_directories(work / "sub");
  std::ofstream(work / "a.txt") << "a";
  std::ofstream(work / "sub" / "b.txt") << "b";
  const fs::path data = home.path() / ".local/share";
  const fs::path entry = data / "applications/ai.tarnex.velmo.desktop";
  const fs::path mimeapps = home.path() / ".config/mimeapps.list";
  const fs::path state = data / "ai.tarnex.velmo/.window-state.json";
  const fs::path instance =
      home.path() / ".local/state/ai.tarnex.velmo" / core::this_machines_instance_name();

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
    {
      // xdg-open outside a desktop it knows runs Exec's first word as it stands.
      const std::size_t before = first.report_count();
      seen.generic_open_errors = shell(
          "cd / && env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u GNOME_DESKTOP_SESSION_ID "
          "-u KDE_FULL_SESSION BROWSER=false XDG_UTILS_DEBUG_LEVEL=2 "
          "xdg-open 'velmo://generic-open' 2>&1");
      seen.events["generic open"] = first.wait_report("event", before);
      first.wait_report("hidden", before);
    }

    seen.tray = wait_for_tray_menu("Quit Velmo");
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
    Window window = 0;
    eventually([&] { return (window = main_window_of(first.pid)) != 0; }, 30s);
    if (seen.tray && seen.tray->ids.contains("Open Velmo")) {
      click(*seen.tray, "Open Velmo");
      seen.open_shows = eventually([&] { return window_viewable(window); }, 30s);
      const std::size_t before = first.report_count();
      ask_to_close(window);
      seen.events["close"] = first.wait_report("event", before);
      first.wait_report("hidden", before);
      // Still there to be shown again.
      click(*seen.tray, "Open Velmo");
      seen.open_after_close = eventually([&] { return window_viewable(window); }, 30s);
      // A geometry to keep: the window manager's part, done by hand. The program writes it
      // down once the moves have settled.
      const std::string id = std::to_string(window);
      shell("xdotool windowmove " + id + " 100 120 windowsize " + id + " 1100 700");
      seen.geometry_kept = eventually([&] { return kept_geometry(read_text(state)); }, 30s);
      click(*seen.tray, "Quit Velmo");
      eventually([&] { return first.ended(); }, 30s);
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
    Window window = 0;
    eventually([&] { return (window = main_window_of(again.pid)) != 0; }, 30s);
    if (window) {
      // Mapped by hand, as a window manager would; the kept geometry shows once it is mapped.
      const std::string id = std::to_string(window);
      shell("xdotool windowmap " + id + " 2>/dev/null");
      eventually(
          [&] {
            seen.restart_geometry = shell("xdotool getwindowgeometry " + id + " 2>&1");
            return restored(seen.restart_geometry);
          },
          30s);
    } else {
      seen.restart_geometry = "no window \"main\" of the second start";
    }
    seen.desktop_entry_again = read_text(entry);
    seen.mime_apps_again = read_text(mimeapps);
    seen.handler_lookup = shell("gio mime x-scheme-handler/velmo 2>&1");
    if (auto tray = wait_for_tray_menu("Quit Velmo")) click(*tray, "Quit Velmo");
    eventually([&] { return again.ended(); }, 30s);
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
    if (auto tray = wait_for_tray_menu("Quit Velmo")) click(*tray, "Quit Velmo");
    // The program is gio's child, not ours: its end shows as its lock coming free.
    const fs::path lock = instance / "instance.lock";
    eventually(
        [&] {
          core::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
          return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
        },
        30s);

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
    // Left over at the name a link was once made under, and a folder at the link's own name,
    // holding a link to a file outside.
    fs::create_directories(data / "ai.tarnex.velmo/velmo-desktop.part/left");
    const fs::path outside = home.path() / "outside-kept";
    std::ofstream(outside) << "kept";
    fs::create_directories(data / "ai.tarnex.velmo/velmo-desktop/inner");
    fs::create_symlink(outside, data / "ai.tarnex.velmo/velmo-desktop/inner/to-outside");
    Start first({}, work, logs, "percent", program);
    seen.percent_ready = first.wait_report("desktop ready");
    seen.percent_entry = read_text(entry);
    seen.percent_link = (data / "ai.tarnex.velmo/velmo-desktop").string();
    seen.percent_link_target = fs::read_symlink(seen.percent_link, ec);
    seen.percent_outside = read_text(outside);
    Window window = 0;
    eventually([&] { return (window = main_window_of(first.pid)) != 0; }, 30s);
    seen.window_class = window_class(window);
    if (seen.percent_ready) {
      {
        const std::size_t before = first.report_count();
        shell("cd / && gio open 'velmo://through-the-link' >/dev/null 2>&1");
        seen.events["percent link"] = first.wait_report("event", before);
        first.wait_report("hidden", before);
      }
      {
        Trickler trickler(instance / "instance.sock");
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
        const std::size_t before = first.report_count();
        ::kill(first.pid, SIGCONT);
        // The start after the resume arrives; the one that gave up must not have come first.
        later_start(seen, first, "after the stop", {"velmo://after-the-stop"}, "/", logs);
        const auto reports = first.reports();
        for (std::size_t i = before; i < reports.size(); ++i) {
          if (reports[i]["check"] == "event" &&
              reports[i]["detail"]["payload"] == "velmo://while-stopped") {
            seen.stopped_start_taken_later = true;
          }
        }
      }
      if (auto tray = find_tray_menu(); tray && tray->ids.contains("Quit Velmo")) {
        click(*tray, "Quit Velmo");
      }
      eventually([&] { return first.ended(); }, 10s);
    }
    seen.logs += first.logs();
  }
  {
    // Run 5: the program, its page extension and its playback element copied into folders whose
    // names are no UTF-8 or hold a line break; then one whose data folder cannot be named either.
    for (const auto& [scenario, name] : {std::pair<std::string, std::string>{"latin-1", "caf\xe9"},
                                         {"line break", "two\nlines"}}) {
      const fs::path folder = home.path() / "apps" / name;
      copy_program(folder);
      Observed::OddFolder& odd = seen.odd_folders[scenario];
      Start first({}, work, logs, "odd " + std::to_string(seen.odd_folders.size()),
                  folder / kProgram.filename());
      odd.ready = first.wait_report("desktop ready");
      odd.entry = read_text(entry);
      if (odd.ready) {
        const std::size_t before = first.report_count();
        shell("cd / && gio open 'velmo://odd-folder' >/dev/null 2>&1");
        odd.link_event = first.wait_report("event", before);
      }
      if (auto tray = wait_for_tray_menu("Quit Velmo")) click(*tray, "Quit Velmo");
      eventually([&] { return first.ended(); }, 30s);
      odd.errors = read_text(first.err);
      seen.logs += first.logs();
    }
    const fs::path folder = home.path() / "apps/caf\xe9";
    const testing::ScopedEnvironment unnamed_data(
        {{"XDG_DATA_HOME", (home / "data \xff").string()}});
    Start unnamed({}, work, logs, "unnamed", folder / kProgram.filename());
    eventually([&] { return unnamed.ended(); }, 30s);
    seen.unnamed_exit = unnamed.exit_code;
    seen.unnamed_errors = read_text(unnamed.err);
  }
  {
    // Run 6: a runtime folder and a state folder (where the instance's socket is) of 110 bytes,
    // longer than a socket address holds.
    const std::string base = (home.path() / "r").string();
    const fs::path long_runtime = base + std::string(110 - base.size(), 'r');
    const fs::path long_state = base + std::string(110 - base.size(), 's');
    ::mkdir(long_runtime.c_str(), 0700);
    const testing::ScopedEnvironment long_run(
        {{"XDG_RUNTIME_DIR", long_runtime.string()}, {"XDG_STATE_HOME", long_state.string()}});
    Start first({}, work, logs, "long runtime first");
    seen.long_runtime_ready = first.wait_report("desktop ready");
    if (seen.long_runtime_ready) {
      later_start(seen, first, "long runtime", {"velmo://long-runtime"}, "/", logs);
      seen.long_runtime_later_exit = seen.later_exit["long runtime"];
    }
    if (auto tray = wait_for_tray_menu("Quit Velmo")) click(*tray, "Quit Velmo");
    eventually([&] { return first.ended(); }, 30s);
    seen.long_runtime_errors = read_text(first.err);
    seen.logs += first.logs();
  }
}

// The window starts hidden, and the program shows it 3 s after its start at the latest: a page
// that looked earlier must have found it hidden; a later look (a loaded machine) may find it shown.
bool started_hidden(const Json& start) {
  return start["visible"] == false || start.value("since", std::int64_t{0}) >= 3000;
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
  EXPECT_TRUE(started_hidden(*seen_->first_start)) << *seen_->first_start;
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
  EXPECT_TRUE(seen_->geometry_kept) << "the state file never held the new geometry";
  auto kept = core::parse_json_strict(seen_->state_file, core::DuplicateKeys::refuse);
  ASSERT_TRUE(kept && kept->is_object()) << seen_->state_file;
  EXPECT_EQ((*kept)["main"], kept_main());
  ASSERT_TRUE(seen_->restart_start) << seen_->logs;
  EXPECT_TRUE(started_hidden(*seen_->restart_start)) << *seen_->restart_start;
  EXPECT_TRUE(restored(seen_->restart_geometry))
      << "the second start's window never showed the kept geometry; last reading: "
      << seen_->restart_geometry;
}

TEST_F(Desktop, LinkHandlerIsRegisteredIdenticallyOnEveryStart) {
  EXPECT_NE(seen_->desktop_entry.find("MimeType=x-scheme-handler/velmo;\n"), std::string::npos)
      << seen_->desktop_entry;
  EXPECT_NE(seen_->desktop_entry.find(exec_line(kProgram.string())), std::string::npos)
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
  EXPECT_NE(seen_->percent_entry.find(exec_line(seen_->percent_link)), std::string::npos)
      << seen_->percent_entry;
  EXPECT_EQ(seen_->percent_link_target.filename(), kProgram.filename());
  EXPECT_NE(seen_->percent_link_target.string().find("/apps 100%/"), std::string::npos)
      << seen_->percent_link_target;
  EXPECT_EQ(seen_->percent_outside, "kept");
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
  // Once resumed, the instance drops the start that gave up and takes the next one.
  EXPECT_FALSE(seen_->stopped_start_taken_later) << seen_->logs;
  EXPECT_EQ(without_seq(seen_->events["after the stop"]),
            event("deep-link", "velmo://after-the-stop"))
      << seen_->logs;
}

TEST_F(Desktop, XdgOpenOutsideAKnownDesktopOpensLinks) {
  ASSERT_TRUE(seen_->failure.empty()) << seen_->failure << seen_->logs;
  EXPECT_NE(seen_->generic_open_errors.find("Selected DE generic"), std::string::npos)
      << seen_->generic_open_errors;
  EXPECT_EQ(without_seq(seen_->events["generic open"]), event("deep-link", "velmo://generic-open"))
      << seen_->generic_open_errors << seen_->logs;
}

TEST_F(Desktop, AProgramInAFolderWhoseNameIsNoPlainTextStartsAndOpensLinks) {
  for (const char* scenario : {"latin-1", "line break"}) {
    SCOPED_TRACE(scenario);
    const auto& odd = seen_->odd_folders[scenario];
    ASSERT_TRUE(odd.ready) << "the page never loaded" << seen_->logs;
    EXPECT_NE(odd.entry.find("/ai.tarnex.velmo/velmo-desktop %u\n"), std::string::npos)
        << odd.entry;
    EXPECT_EQ(without_seq(odd.link_event), event("deep-link", "velmo://odd-folder")) << seen_->logs;
    EXPECT_EQ(odd.errors.find("CRITICAL"), std::string::npos) << odd.errors;
  }
}

TEST_F(Desktop, AProgramThatCannotBeNamedAtAllRefusesToStartInOneLine) {
  ASSERT_FALSE(seen_->odd_folders.empty()) << seen_->logs;
  EXPECT_EQ(seen_->unnamed_exit, 101) << seen_->unnamed_errors;
  // One line, whatever bytes the paths hold.
  const std::string& errors = seen_->unnamed_errors;
  const std::size_t at = errors.find("error while running Velmo Desktop: ");
  ASSERT_NE(at, std::string::npos) << errors;
  const std::string line = errors.substr(at, errors.find('\n', at) - at);
  EXPECT_NE(line.find("cannot be named: neither "), std::string::npos) << errors;
  EXPECT_TRUE(line.ends_with(" can be named as text")) << errors;
}

TEST_F(Desktop, ALongRuntimeFolderStillTakesLaterStartsAndTheSandboxSaysWhyItIsOff) {
  ASSERT_TRUE(seen_->long_runtime_ready) << seen_->logs;
  EXPECT_EQ(seen_->long_runtime_later_exit, 0) << seen_->logs;
  EXPECT_EQ(without_seq(seen_->events["long runtime"]), event("deep-link", "velmo://long-runtime"))
      << seen_->logs;
  EXPECT_NE(seen_->long_runtime_errors.find(
                "velmo: the web process runs without its sandbox: the runtime folder "),
            std::string::npos)
      << seen_->long_runtime_errors;
}

}  // namespace
}  // namespace velmo::gui
