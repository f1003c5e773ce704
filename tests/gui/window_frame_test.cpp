// The frameless window under the pointer, on the real program: files dropped on it and dragged
// over it (from a drag source of the test's own), its title bar moved, clicked and double-clicked
// through the page's drag region, its resize edges, and where a kept position brings it back.
// With no window manager GDK moves and resizes the window itself, and the test stands in for a
// window manager only in keeping the maximized state that the window asks for; the title bar's
// and the edges' checks then run again under each of openbox, xfwm4 and icewm, which the test
// starts and ends, there also with the manager stopped from a press until after its release, and
// the title and an edge are dragged at GDK_SCALE=2.
// Run under `xvfb-run -a dbus-run-session --` with NO_AT_BRIDGE=1; the scenario runs on an X server
// of its own, whose screen holds the window at GDK_SCALE=2.

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_run.h"
#include "core/json.h"
#include "core/process.h"
#include "program_run.h"
#include "scenario.h"
#include "temp_dir.h"
#include "wait_until.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velmo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

const fs::path kDragSource = fs::path(VELMO_BINARY_DIR) / "tests/gui/velmo-drag-source";

// The window managers the checks run under again. xfwm4 runs without the rest of Xfce, its
// settings daemon on a session bus of its own that ends with it.
struct WindowManager {
  std::string name;
  fs::path program;
  std::vector<std::string> args;
  bool own_bus = false;
};
const std::vector<WindowManager> kWindowManagers = {
    {"openbox", "/usr/bin/openbox", {"--sm-disable"}},
    {"xfwm4", "/usr/bin/xfwm4", {"--compositor=off", "--sm-client-disable"}, true},
    {"icewm", "/usr/bin/icewm", {}},
};

// The scenario's screen: the window at GDK_SCALE=2 (2200x1400 as kept, 2048x1320 at the least)
// lies wholly on it beside icewm's taskbar, with room to move and pull an edge outwards.
constexpr const char* kScreen = "2800x1600x24";

void pointer(const std::string& actions) {
  shell("xdotool " + actions + " 2>&1");
}

struct Point {
  int x = 0, y = 0;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

// A child whose output the test reads as it comes.
struct Watched {
  core::ChildProcess child;
  std::string out, err;

  void drain() {
    const std::pair<core::UniqueFd*, std::string*> pipes[] = {{&child.stdout_pipe, &out},
                                                              {&child.stderr_pipe, &err}};
    for (const auto& [pipe, into] : pipes) {
      while (*pipe) {
        pollfd fd{pipe->get(), POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(pipe->get(), buffer, sizeof buffer);
        if (n <= 0) {
          pipe->reset();
          break;
        }
        into->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  bool said(const std::string& line) const { return out.find(line + "\n") != std::string::npos; }
  // The page's reports: {"check": …, "detail": <parsed JSON>}.
  std::vector<Json> reports() const {
    std::vector<Json> found;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line = std::string_view(out).substr(start, end - start);
      if (!line.starts_with("GUI ")) continue;
      auto parsed = core::parse_json_strict(line.substr(4), core::DuplicateKeys::refuse);
      if (!parsed || !parsed->is_object()) continue;
      if (auto detail = core::parse_json_strict(parsed->value("detail", std::string()),
                                                core::DuplicateKeys::refuse))
        (*parsed)["detail"] = *detail;
      found.push_back(std::move(*parsed));
    }
    return found;
  }
  std::string logs() const { return "\n--- output ---\n" + out + "\n--- errors ---\n" + err; }
};

// `options` started with standard input /dev/null and its output read as it comes.
std::optional<Watched> start_watched(core::SpawnOptions options, std::string& failure) {
  options.in = core::Stdio::null;
  auto child = core::spawn_process(options);
  if (!child) {
    failure = child.error();
    return std::nullopt;
  }
  return Watched{std::move(*child), {}, {}};
}

// The X side: the program's window, and while no window manager runs the part of one that keeps
// the state a window asks for (_NET_WM_STATE), which GDK then reports as maximized.
class Desk {
 public:
  Desk() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    // A window asked of that is gone by then (the program's, the check window a window manager
    // left behind) answers nothing rather than ending the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    state_ = XInternAtom(display_, "_NET_WM_STATE", False);
    maximized_ = XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    manager_selection_ = XInternAtom(display_, "WM_S0", False);
    supporting_check_ = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(display_, "_NET_WM_PING", False);
    workarea_ = XInternAtom(display_, "_NET_WORKAREA", False);
    frame_extents_ = XInternAtom(display_, "_NET_FRAME_EXTENTS", False);
    request_frame_extents_ = XInternAtom(display_, "_NET_REQUEST_FRAME_EXTENTS", False);
    // The program's answers to pings come to the root window.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    probe_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSync(display_, False);
  }
  ~Desk() {
    if (display_) XCloseDisplay(display_);
  }
  explicit operator bool() const { return display_ != nullptr; }

  Point screen() const {
    return {DisplayWidth(display_, DefaultScreen(display_)),
            DisplayHeight(display_, DefaultScreen(display_))};
  }

  // Until no client holds the pointer: a drag's end has come through.
  bool wait_pointer_free() {
    return testing::wait_until(
        [&] {
          const int grabbed = XGrabPointer(display_, DefaultRootWindow(display_), False, 0,
                                           GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime);
          if (grabbed == GrabSuccess) XUngrabPointer(display_, CurrentTime);
          XSync(display_, False);
          return grabbed == GrabSuccess;
        },
        30s, 20ms);
  }

  // Whether a window manager holds the screen and says so as GDK asks (_NET_SUPPORTING_WM_CHECK
  // naming a window that exists).
  bool managed() const {
    if (XGetSelectionOwner(display_, manager_selection_) == 0) return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window check = 0;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), supporting_check_, 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 1) {
      check = static_cast<Window>(*reinterpret_cast<const unsigned long*>(data));
    }
    if (data) XFree(data);
    XWindowAttributes attributes;
    return check != 0 && XGetWindowAttributes(display_, check, &attributes) != 0;
  }
  bool unmanaged() const { return XGetSelectionOwner(display_, manager_selection_) == 0; }

  // The window manager's work area (_NET_WORKAREA, of the first desktop): what a maximized window
  // fills.
  Rect workarea() const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Rect area;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), workarea_, 0, 4, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 4) {
      const auto* v = reinterpret_cast<const long*>(data);
      area = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
              static_cast<int>(v[3])};
    }
    if (data) XFree(data);
    return area;
  }

  // Until the program has handled every event the server sent it before now: it answers a ping
  // (_NET_WM_PING, to its window, answered to the root window) only once GDK's queue holds no
  // event, and a motion may wait there for the next event or frame, so after one a key that does
  // nothing (Shift, to the focused window) goes before the ping: no button, whose grab would start
  // later than a grab the window manager asks for with the time it last heard of.
  bool program_caught_up(unsigned long window, bool after_motion = false) {
    if (after_motion) {
      const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
      XTestFakeKeyEvent(display_, shift, True, CurrentTime);
      XTestFakeKeyEvent(display_, shift, False, CurrentTime);
    }
    const long stamp = ++pings_;
    XEvent ping{};
    ping.xclient.type = ClientMessage;
    ping.xclient.window = window;
    ping.xclient.message_type = protocols_;
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = static_cast<long>(ping_);
    ping.xclient.data.l[1] = stamp;
    ping.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display_, window, False, NoEventMask, &ping);
    XFlush(display_);
    return testing::wait_until(
        [&] {
          pump();
          return std::ranges::find(pongs_, stamp) != pongs_.end();
        },
        30s, 5ms);
  }

  // Until the window manager has handled every event the server sent it before now: it answers
  // _NET_REQUEST_FRAME_EXTENTS for a window of the test's own by setting _NET_FRAME_EXTENTS on it.
  bool manager_caught_up() {
    XDeleteProperty(display_, probe_, frame_extents_);
    XSync(display_, False);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = probe_;
    request.xclient.message_type = request_frame_extents_;
    request.xclient.format = 32;
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XFlush(display_);
    return testing::wait_until(
        [&] {
          Atom type = 0;
          int format = 0;
          unsigned long count = 0, after = 0;
          unsigned char* data = nullptr;
          const bool set =
              XGetWindowProperty(display_, probe_, frame_extents_, 0, 4, False, AnyPropertyType,
                                 &type, &format, &count, &after, &data) == Success &&
              type != 0;
          if (data) XFree(data);
          return set;
        },
        30s, 5ms);
  }

  // Answers the state requests that came in, unless a window manager does; `requests` lists
  // those of the maximized state as "add"/"remove".
  void pump() {
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == protocols_ &&
          static_cast<Atom>(event.xclient.data.l[0]) == ping_) {
        pongs_.push_back(event.xclient.data.l[1]);
        continue;
      }
      if (event.type != ClientMessage || event.xclient.message_type != state_) continue;
      const long action = event.xclient.data.l[0];
      const Window window = event.xclient.window;
      std::vector<Atom> atoms = state_of(window);
      bool maximizing = false;
      for (int i = 1; i <= 2; ++i) {
        const Atom atom = static_cast<Atom>(event.xclient.data.l[i]);
        if (atom == 0) continue;
        maximizing = maximizing || atom == maximized_;
        std::erase(atoms, atom);
        if (action == 1) atoms.push_back(atom);
      }
      if (maximizing) requests.push_back(action == 1 ? "add" : action == 0 ? "remove" : "toggle");
      if (!keeps_states) continue;
      XChangeProperty(display_, window, state_, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()),
                      static_cast<int>(atoms.size()));
      XFlush(display_);
    }
  }

  // The window's place on the screen (no window manager: a child of the root).
  Rect geometry(unsigned long window) const {
    Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display_, window, &root, &x, &y, &width, &height, &border, &depth)) return {};
    XTranslateCoordinates(display_, window, root, 0, 0, &x, &y, &child);
    return {x, y, static_cast<int>(width), static_cast<int>(height)};
  }

  // The pointer moved to `to` and the primary button let go, in one go: the release is in at the
  // server before a client that hears of the motion can ask whether the button is down (xdotool's
  // steps may leave it time to).
  void flick(Point to) {
    XTestFakeMotionEvent(display_, -1, to.x, to.y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }

  // Asks for the window at x,y (of a window manager, when one runs).
  void move(unsigned long window, int x, int y) {
    XMoveWindow(display_, window, x, y);
    XFlush(display_);
  }

  std::vector<std::string> requests;
  bool keeps_states = true;

 private:
  std::vector<Atom> state_of(Window window) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> atoms;
    if (XGetWindowProperty(display_, window, state_, 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      atoms.assign(items, items + count);
    }
    if (data) XFree(data);
    return atoms;
  }

  Display* display_;
  Atom state_ = 0, maximized_ = 0, manager_selection_ = 0, supporting_check_ = 0;
  Atom protocols_ = 0, ping_ = 0, workarea_ = 0, frame_extents_ = 0, request_frame_extents_ = 0;
  Window probe_ = 0;  // for the window manager's answers
  long pings_ = 0;
  std::vector<long> pongs_;
};

// What one start of the program showed.
struct Started {
  Watched program;
  unsigned long window = 0;
  std::optional<Json> ready;
};

// The page's elements in the title bar that are its own: pressed and dragged, none moves the
// window.
const std::vector<std::string> kOwnInTitleBar = {"button", "role-link", "role-button", "summary",
                                                 "label"};

// What the title bar did, on one desk.
struct TitleBar {
  std::string desk;
  Rect before_move, after_move;
  // Whether the page heard of the move's release before a click on the button after it.
  bool move_release_reached_page = false, click_after_move_reached_page = false;
  std::optional<Json> move_press;
  std::map<std::string, Rect> before_own, after_own;  // by the element pressed
  std::map<std::string, bool> own_pressed, own_released;
  // A click let go at once, then the pointer going on and a click on the button.
  Rect before_click, after_click;
  bool click_released = false, next_click_reached_page = false;
  // A press held on the title, then a flick let go at once, and a click on the button.
  Rect before_flick, after_flick;
  bool flick_pressed = false, flick_next_click_reached_page = false;
  std::vector<std::string> double_clicks;  // the state requests of two double clicks
  std::vector<bool> maximized;             // what the page saw after each
  std::optional<Json> second_press;
  Rect before_double_clicks, while_maximized, after_double_clicks;
  Rect workarea;  // under a window manager: what the maximized window fills
  Rect before_maximized_corner, after_maximized_corner;
  bool maximized_corner_reached_page = false;
};

// What the resize edges did, on one desk.
struct EdgeChecks {
  std::string desk;
  // The corner outwards, then inwards past the minimum size; then the right edge outwards.
  Rect before_grow, after_grow, after_shrink, after_edge;
  // Clicks let go at once on an edge and a corner, each followed by the pointer going on and a
  // click on the button.
  struct Tap {
    std::string where;
    Rect before, after;
    bool next_click_reached_page = false;
  };
  std::vector<Tap> taps;
  // At GDK_SCALE=2 (under a window manager only): an edge pulled outwards from a press on an odd
  // pixel of the screen, between two logical ones, and let go once the window shows `expected`.
  struct Scaled {
    std::string where;
    bool placed = false;  // the window moved where that edge is on the screen
    Rect before, after, expected;
  };
  std::vector<Scaled> scaled;
};

// Under a window manager, stopped from the press until after the release: a press on an edge, a
// corner or the title, dragged 20 px inwards with its button held and let go on the page, then the
// manager going on and the pointer moving with no button held, and a click on the button.
struct LateDrag {
  std::string desk, where;
  Rect before, dragged;  // the window before, and as the drag would leave it
  bool press_seen = false, drag_seen = false, release_seen = false, manager_went_on = false;
  Rect after_release, after_motion;
  bool next_click_reached_page = false;
};

// At GDK_SCALE=2 (under a window manager only): the title dragged from an odd pixel of the
// screen, between two logical ones.
struct ScaledMove {
  std::string desk;
  bool placed = false;  // the window moved where the test put it
  Rect before, after, expected;
};

struct Observed {
  std::string failure;
  std::string logs;
  Point screen;
  // The drags.
  std::optional<Json> first_drop, last_drop;
  bool hover_ended = false;
  // The title bar, without a window manager and under one.
  std::vector<TitleBar> title_bars;
  // The resize edges, without a window manager and under each.
  std::vector<EdgeChecks> edges;
  // Under each window manager.
  std::vector<LateDrag> late_drags;
  std::vector<ScaledMove> scaled_moves;
  // Kept positions.
  Rect off_screen, on_screen;
};

// Without a window manager, then under each.
const std::size_t kDesks = 1 + kWindowManagers.size();

class WindowFrame : public OnceScenario<WindowFrame, Observed> {
 public:
  static void run(Observed& seen);

 protected:
  void SetUp() override {
    OnceScenario::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(seen_->failure.empty()) << seen_->failure << seen_->logs;
  }
};

// Polls `done` while reading the children's output and answering the window's state requests.
bool wait_for(Desk& desk, std::vector<Watched*> children, const std::function<bool()>& done,
              std::chrono::milliseconds limit = 30s) {
  return testing::wait_until(
      [&] {
        for (Watched* child : children) child->drain();
        desk.pump();
        return done();
      },
      limit, 20ms);
}

// The detail of the first report of `check` after the first `after` reports.
std::optional<Json> report(const Watched& program, const std::string& check, std::size_t after) {
  const auto all = program.reports();
  for (std::size_t i = after; i < all.size(); ++i) {
    if (all[i]["check"] == check) return all[i]["detail"];
  }
  return std::nullopt;
}

std::optional<Json> wait_report(Desk& desk, Watched& program, const std::string& check,
                                std::size_t after, std::chrono::milliseconds limit = 30s) {
  std::optional<Json> found;
  wait_for(
      desk, {&program}, [&] { return (found = report(program, check, after)).has_value(); }, limit);
  return found;
}

// The page's first reading of its files in which file `n` is readable.
std::optional<Json> wait_readable(Desk& desk, Watched& program, std::size_t n) {
  std::optional<Json> found;
  wait_for(desk, {&program}, [&] {
    for (const Json& r : program.reports()) {
      if (r["check"] == "readable" && r["detail"].size() > n && r["detail"][n] == true)
        return (found = r["detail"]).has_value();
    }
    return false;
  });
  return found;
}

struct Home : RunHome {
  Home() {
    // A double click may take as long as a loaded machine needs to pass the first press on.
    fs::create_directories(home / ".config/gtk-3.0");
    std::ofstream(home / ".config/gtk-3.0/settings.ini")
        << "[Settings]\ngtk-double-click-time = 30000\n";
  }
};

std::optional<Started> start(Desk& desk, const Home& home, const std::string& mode,
                             std::string& failure, const Overrides& more = {}) {
  auto child = start_program(program_options(home.environment(more, mode)));
  if (!child) {
    failure = child.error();
    return std::nullopt;
  }
  Started started;
  started.program.child = std::move(*child);
  // A start on a loaded machine takes its time.
  started.ready = wait_report(desk, started.program, "frame ready", 0, 120s);
  const std::string search = "xdotool search --onlyvisible --pid " +
                             std::to_string(started.program.child.pid()) +
                             " --classname '^ai\\.tarnex\\.velmo$' 2>/dev/null";
  wait_for(desk, {&started.program}, [&] {
    started.window = std::strtoul(shell(search).c_str(), nullptr, 10);
    return started.window != 0 && desk.geometry(started.window).width > 0;
  });
  if (!started.ready || !started.window) failure = "the program's window never showed";
  return started;
}

void stop(Started& started, Observed& seen) {
  started.program.child.kill_tree();
  (void)started.program.child.wait();
  started.program.drain();
  seen.logs += started.program.logs();
}

// Drags the source's next file onto the drop zone and drops it there, or (`drop` false) carries
// it over the window, waits until the page took its data, and lets go outside.
bool drag(Desk& desk, Watched& program, Watched& source, Point from, Point to, Point away, int n,
          bool drop) {
  const std::string at = std::to_string(n);
  pointer("mousemove " + std::to_string(from.x) + " " + std::to_string(from.y) + " mousedown 1" +
          " mousemove " + std::to_string(from.x + 20) + " " + std::to_string(from.y + 20));
  if (!wait_for(desk, {&program, &source}, [&] { return source.said("begin " + at); }))
    return false;
  pointer("mousemove " + std::to_string(to.x) + " " + std::to_string(to.y));
  // The page accepts the drag once WebKit has its data: the source hears of it.
  const bool accepted = wait_for(desk, {&program, &source}, [&] {
    return source.said("asked " + at) && source.said("action " + at + " 2");
  });
  if (!drop) pointer("mousemove " + std::to_string(away.x) + " " + std::to_string(away.y));
  pointer("mouseup 1");
  const bool ended = wait_for(desk, {&program, &source}, [&] {
    return source.said("end " + at + (drop ? " dropped" : " failed"));
  });
  desk.wait_pointer_free();
  return accepted && ended;
}

// Points of the test page's layout: a title bar 40 px high that ends in five elements of the
// page's own, 46 px wide each (kOwnInTitleBar from the right), and a drop zone below it.
enum class Spot { title, button, drop };

Point on_screen(const Rect& window, Spot spot) {
  switch (spot) {
    case Spot::title:
      return {window.x + window.width / 2, window.y + 20};
    case Spot::button:
      return {window.x + window.width - 23, window.y + 20};
    case Spot::drop:
      break;
  }
  return {window.x + window.width / 2, window.y + window.height / 2};
}

Point own_in_title_bar(const Rect& window, std::size_t n) {
  return {window.x + window.width - 23 - 46 * static_cast<int>(n), window.y + 20};
}

// Presses at `at`, waits for the page to see it, moves the pointer by (dx, dy) and lets go.
std::optional<Json> press_and_drag(Desk& desk, Watched& program, Point at, int dx, int dy) {
  const std::size_t before = program.reports().size();
  pointer("mousemove " + std::to_string(at.x) + " " + std::to_string(at.y) + " mousedown 1");
  auto pressed = wait_report(desk, program, "pressed", before);
  pointer("mousemove " + std::to_string(at.x + dx) + " " + std::to_string(at.y + dy) +
          " mouseup 1");
  desk.wait_pointer_free();
  return pressed;
}

std::string at(Point p) {
  return std::to_string(p.x) + " " + std::to_string(p.y);
}

// A click at `at`, let go at once as a touchpad's tap is; the page's report of its release.
std::optional<Json> quick_click(Desk& desk, Watched& program, Point at) {
  const std::size_t before = program.reports().size();
  pointer("mousemove " + velmo::gui::at(at) + " mousedown 1 mouseup 1");
  auto released = wait_report(desk, program, "released", before);
  desk.wait_pointer_free();
  return released;
}

// A double click of such clicks at `at`, the first seen by the page before the second.
std::optional<Json> double_click(Desk& desk, Watched& program, Point at) {
  if (!quick_click(desk, program, at)) return std::nullopt;
  const std::size_t between = program.reports().size();
  pointer("mousedown 1 mouseup 1");
  auto second = wait_report(desk, program, "pressed", between);
  desk.wait_pointer_free();
  return second;
}

// A press at `from`, dragged by (dx, dy) and let go once the window followed: the move may take
// the pointer after the motion that started it, so a window that has not followed yet gets the
// motion again. The page's report of the press.
std::optional<Json> title_drag(Desk& desk, Watched& program, unsigned long window, Point from,
                               int dx, int dy) {
  const Rect start = desk.geometry(window);
  const Rect expected{start.x + dx, start.y + dy, start.width, start.height};
  const std::size_t before = program.reports().size();
  pointer("mousemove " + at(from) + " mousedown 1");
  auto pressed = wait_report(desk, program, "pressed", before);
  const Point to{from.x + dx, from.y + dy};
  pointer("mousemove " + at({from.x + dx / 3, from.y + dy / 3}) + " mousemove " + at(to));
  for (int tries = 0; tries < 10; ++tries) {
    if (wait_for(
            desk, {&program}, [&] { return desk.geometry(window) == expected; }, 3s))
      break;
    pointer("mousemove " + at({to.x - 1, to.y - 1}) + " mousemove " + at(to));
  }
  pointer("mouseup 1");
  desk.wait_pointer_free();
  return pressed;
}

// A press at `from` on a resize edge, dragged by (dx, dy) and let go once the window shows
// `expected` (or what it shows then). The resize starts at the motion past the drag threshold, the
// window manager takes the pointer after the motions that follow it, and may pass over one that
// comes while the window still draws the one before: a window that has not followed yet gets the
// motion again. The size a window manager gives at the release may come after it.
Rect resize_drag(Desk& desk, Watched& program, unsigned long window, Point from, int dx, int dy,
                 const Rect& expected) {
  const Point to{from.x + dx, from.y + dy};
  pointer("mousemove " + at(from) + " mousedown 1 mousemove " + at(to));
  for (int tries = 0; tries < 30; ++tries) {
    if (wait_for(
            desk, {&program}, [&] { return desk.geometry(window) == expected; }, 1s))
      break;
    pointer("mousemove " + at({to.x - 1, to.y - 1}) + " mousemove " + at(to));
  }
  pointer("mouseup 1");
  desk.wait_pointer_free();
  wait_for(desk, {&program}, [&] { return desk.geometry(window) == expected; });
  return desk.geometry(window);
}

// The same from the window's bottom-right corner.
Rect corner_drag(Desk& desk, Watched& program, unsigned long window, int dx, int dy,
                 const Rect& expected) {
  const Rect start = desk.geometry(window);
  return resize_drag(desk, program, window, {start.x + start.width - 2, start.y + start.height - 2},
                     dx, dy, expected);
}

// The page's report of a release on `target`, after the first `after` reports.
std::optional<Json> wait_released_on(Desk& desk, Watched& program, const std::string& target,
                                     std::size_t after) {
  std::optional<Json> found;
  wait_for(desk, {&program}, [&] {
    const auto all = program.reports();
    for (std::size_t i = after; i < all.size(); ++i) {
      if (all[i]["check"] == "released" && all[i]["detail"]["target"] == target)
        return (found = all[i]["detail"]).has_value();
    }
    return false;
  });
  return found;
}

// After a click let go at `from`: the pointer going on, as a move or resize that started with no
// button held would follow, then a click on the button of the window that was at `window`.
// Whether that click reached the page rather than the window manager.
bool next_click_reaches_page(Desk& desk, Watched& program, const Rect& window, Point from) {
  pointer("mousemove " + at({from.x + 60, from.y + 40}));
  const std::size_t before = program.reports().size();
  pointer("mousemove " + at(on_screen(window, Spot::button)) + " click 1");
  const bool reached = wait_released_on(desk, program, "button", before).has_value();
  desk.wait_pointer_free();
  return reached;
}

// The edges' checks on the window as it is: the corner outwards and inwards past the minimum
// size, the right edge outwards, and clicks let go at once on an edge and a corner.
void check_edges(Desk& desk, Watched& program, unsigned long window, EdgeChecks& seen) {
  seen.before_grow = desk.geometry(window);
  const Rect& b = seen.before_grow;
  seen.after_grow =
      corner_drag(desk, program, window, 100, 60, {b.x, b.y, b.width + 100, b.height + 60});
  seen.after_shrink = corner_drag(desk, program, window, -900, -700, {b.x, b.y, 1024, 660});
  const Rect s = desk.geometry(window);
  seen.after_edge = resize_drag(desk, program, window, {s.x + s.width - 2, s.y + s.height / 2}, 80,
                                0, {s.x, s.y, s.width + 80, s.height});
  const Rect w = desk.geometry(window);
  for (const auto& [where, spot] : {std::pair{"the right edge", Point{w.width - 2, w.height / 2}},
                                    std::pair{"the bottom-left corner", Point{2, w.height - 2}}}) {
    auto& tap = seen.taps.emplace_back();
    tap.where = where;
    tap.before = desk.geometry(window);
    const Point on{tap.before.x + spot.x, tap.before.y + spot.y};
    pointer("mousemove " + at(on) + " mousedown 1 mouseup 1");
    tap.next_click_reached_page = next_click_reaches_page(desk, program, tap.before, on);
    tap.after = desk.geometry(window);
  }
}

// At GDK_SCALE=2, where a press may lie between two logical pixels: the window, larger than the
// screen, moved so that its left edge is on it, that edge pulled outwards; then moved so that its
// right edge is, and that edge pulled outwards.
void check_scaled_edges(Desk& desk, Watched& program, unsigned long window, EdgeChecks& seen) {
  constexpr int kPulled = 60;
  for (const bool left : {true, false}) {
    const int width = desk.geometry(window).width;
    const int x = left ? 200 : desk.screen().x - 200 - width;
    desk.move(window, x, 0);
    auto& drag = seen.scaled.emplace_back();
    drag.where = left ? "the left edge" : "the right edge";
    drag.placed = wait_for(desk, {&program}, [&] {
      const Rect now = desk.geometry(window);
      return now.x == x && now.y == 0;
    });
    drag.before = desk.geometry(window);
    const Rect& b = drag.before;
    // Odd pixels 3 in from the border, within the 10 of the edge.
    const Point from{left ? b.x + 3 : b.x + b.width - 3, 301};
    drag.expected = left ? Rect{b.x - kPulled, b.y, b.width + kPulled, b.height}
                         : Rect{b.x, b.y, b.width + kPulled, b.height};
    drag.after =
        resize_drag(desk, program, window, from, left ? -kPulled : kPulled, 0, drag.expected);
  }
}

// At GDK_SCALE=2: the window moved away from the screen's edges, its title pressed on an odd pixel
// of the screen and dragged by an odd number of pixels.
void check_scaled_title(Desk& desk, Watched& program, unsigned long window, ScaledMove& seen) {
  desk.move(window, 200, 60);
  seen.placed = wait_for(desk, {&program}, [&] {
    const Rect now = desk.geometry(window);
    return now.x == 200 && now.y == 60;
  });
  seen.before = desk.geometry(window);
  const Point title = on_screen(seen.before, Spot::title);
  const Point from{title.x | 1, title.y | 1};
  seen.expected = {seen.before.x + 101, seen.before.y + 41, seen.before.width, seen.before.height};
  title_drag(desk, program, window, from, 101, 41);
  wait_for(desk, {&program}, [&] { return desk.geometry(window) == seen.expected; });
  seen.after = desk.geometry(window);
}

// One press of the late drags, with the window manager (the process group `manager`) stopped
// from the press until after the release. The program hears of the press, the motion and the
// release before the manager goes on; the window is looked at once the manager has handled all that
// came before, and again after the pointer moved on. The test grabs the pointer only at the end:
// a grab of its own would start later than the one the manager asks for with the time it last
// heard of, which would then fail and hide what the manager was asked.
void late_drag(Desk& desk, Watched& program, unsigned long window, pid_t manager, Point from,
               int dx, int dy, bool title, LateDrag& seen) {
  seen.before = desk.geometry(window);
  const Rect& b = seen.before;
  seen.dragged = title ? Rect{b.x + dx, b.y + dy, b.width, b.height}
                       : Rect{b.x, b.y, std::max(b.width + dx, 1024), std::max(b.height + dy, 660)};
  const Point to{from.x + dx, from.y + dy};
  const std::size_t before = program.reports().size();
  // The press reaches the program: a manager that holds the button on the window (to raise it)
  // passes the press on, and the page asks for the title's move at its press.
  pointer("mousemove " + at(from) + " mousedown 1");
  seen.press_seen = desk.manager_caught_up() && desk.program_caught_up(window) &&
                    (!title || wait_report(desk, program, "pressed", before));
  ::kill(-manager, SIGSTOP);
  pointer("mousemove " + at(to));
  seen.drag_seen = desk.program_caught_up(window, true);
  pointer("mouseup 1");
  seen.release_seen = desk.program_caught_up(window);
  ::kill(-manager, SIGCONT);
  seen.manager_went_on = desk.manager_caught_up();
  seen.after_release = desk.geometry(window);
  // As a move or resize that started with no button held would follow.
  pointer("mousemove " + at({to.x + 60, to.y + 40}) + " mousemove " + at({to.x + 90, to.y + 50}));
  desk.manager_caught_up();
  seen.after_motion = desk.geometry(window);
  const std::size_t clicked = program.reports().size();
  pointer("mousemove " + at(on_screen(seen.after_motion, Spot::button)) + " click 1");
  seen.next_click_reached_page = wait_released_on(desk, program, "button", clicked).has_value();
  desk.wait_pointer_free();
}

// The late drags: the right edge, the bottom-right corner and the title, each 20 px inwards.
void check_late_drags(Desk& desk, Watched& program, unsigned long window, pid_t manager,
                      const std::string& name, std::vector<LateDrag>& seen) {
  const auto next = [&](const char* where) -> LateDrag& {
    LateDrag& drag = seen.emplace_back();
    drag.desk = name;
    drag.where = where;
    return drag;
  };
  Rect w = desk.geometry(window);
  late_drag(desk, program, window, manager, {w.x + w.width - 2, w.y + w.height / 2}, -20, 0, false,
            next("the right edge"));
  w = desk.geometry(window);
  late_drag(desk, program, window, manager, {w.x + w.width - 2, w.y + w.height - 2}, -20, -20,
            false, next("the bottom-right corner"));
  w = desk.geometry(window);
  late_drag(desk, program, window, manager, on_screen(w, Spot::title), 20, 0, true,
            next("the title"));
}

// The title bar's checks on the window as it is: moved from its title, each of the page's own
// elements in it pressed and dragged, a quick click and a flick let go at once, each followed by
// the pointer and a click on the button, and two double clicks of quick clicks, the first also
// pressing the corner while maximized.
void check_title_bar(Desk& desk, Watched& program, unsigned long window, TitleBar& seen) {
  seen.before_move = desk.geometry(window);
  const std::size_t moved = program.reports().size();
  seen.move_press =
      title_drag(desk, program, window, on_screen(seen.before_move, Spot::title), 60, 40);
  seen.after_move = desk.geometry(window);
  // The page's view of the press ended at the move: the release is the move's. The page reports
  // in order, so the button's release comes after any it heard of.
  pointer("mousemove " + at(on_screen(seen.after_move, Spot::button)) + " click 1");
  seen.click_after_move_reached_page = wait_released_on(desk, program, "button", moved).has_value();
  const auto reports = program.reports();
  seen.move_release_reached_page = std::any_of(
      reports.begin() + static_cast<std::ptrdiff_t>(moved), reports.end(),
      [](const Json& r) { return r["check"] == "released" && r["detail"]["target"] == "title"; });
  desk.wait_pointer_free();

  for (std::size_t n = 0; n < kOwnInTitleBar.size(); ++n) {
    const std::string& id = kOwnInTitleBar[n];
    seen.before_own[id] = desk.geometry(window);
    const std::size_t before = program.reports().size();
    auto pressed = press_and_drag(desk, program, own_in_title_bar(seen.before_own[id], n), -30, 30);
    seen.own_pressed[id] = pressed && (*pressed)["target"] == id;
    seen.own_released[id] = wait_report(desk, program, "released", before).has_value();
    seen.after_own[id] = desk.geometry(window);
  }

  seen.before_click = desk.geometry(window);
  Point title = on_screen(seen.before_click, Spot::title);
  seen.click_released = quick_click(desk, program, title).has_value();
  // A move that started after all would follow this, and take the click after it.
  pointer("mousemove " + at({title.x + 60, title.y + 40}));
  const std::size_t before = program.reports().size();
  pointer("mousemove " + at(on_screen(seen.before_click, Spot::button)) + " click 1");
  auto next = wait_report(desk, program, "released", before);
  seen.next_click_reached_page = next && (*next)["target"] == "button";
  desk.wait_pointer_free();
  seen.after_click = desk.geometry(window);

  // The flick's motion past the threshold reaches the program after its release is in.
  seen.before_flick = desk.geometry(window);
  title = on_screen(seen.before_flick, Spot::title);
  const std::size_t flicked = program.reports().size();
  pointer("mousemove " + at(title) + " mousedown 1");
  seen.flick_pressed = wait_report(desk, program, "pressed", flicked).has_value();
  desk.flick({title.x + 60, title.y + 40});
  seen.flick_next_click_reached_page =
      next_click_reaches_page(desk, program, seen.before_flick, title);
  seen.after_flick = desk.geometry(window);

  seen.before_double_clicks = desk.geometry(window);
  desk.requests.clear();
  for (int i = 0; i < 2; ++i) {
    const std::size_t requests = desk.requests.size();
    const std::size_t reported = program.reports().size();
    // Away from the presses before, on the title bar where it is now.
    title = on_screen(desk.geometry(window), Spot::title);
    auto second = double_click(desk, program, {title.x - 100 + i * 40, title.y});
    if (i == 0) seen.second_press = second;
    std::optional<Json> state;
    if (wait_for(desk, {&program}, [&] { return desk.requests.size() > requests; }))
      state = wait_report(desk, program, "maximized", reported);
    seen.maximized.push_back(state && (*state)["value"] == true);
    if (i == 0) {
      // A window manager makes the window fill its work area.
      if (!desk.keeps_states) {
        seen.workarea = desk.workarea();
        wait_for(desk, {&program}, [&] { return desk.geometry(window) == seen.workarea; });
      }
      seen.while_maximized = desk.geometry(window);
      // Maximized: the corner is the page's.
      seen.before_maximized_corner = desk.geometry(window);
      const std::size_t pressed = program.reports().size();
      corner_drag(desk, program, window, 50, 50, seen.before_maximized_corner);
      seen.maximized_corner_reached_page =
          wait_report(desk, program, "released", pressed).has_value();
      seen.after_maximized_corner = desk.geometry(window);
    }
  }
  wait_for(desk, {&program}, [&] { return desk.geometry(window) == seen.before_double_clicks; });
  seen.after_double_clicks = desk.geometry(window);
  seen.double_clicks = desk.requests;
}

// Starts `manager` on the display and waits until it manages the screen.
std::optional<Watched> start_window_manager(Desk& desk, const Home& home,
                                            const WindowManager& manager, std::string& failure) {
  if (!fs::exists(manager.program)) {
    failure = manager.program.string() + " is missing: scripts/setup installs it";
    return std::nullopt;
  }
  core::SpawnOptions options;
  options.program = manager.program;
  options.args = manager.args;
  if (manager.own_bus) {
    options.program = "/usr/bin/dbus-run-session";
    options.args.insert(options.args.begin(), {"--", manager.program.string()});
  }
  options.env = environment_with(testing::home_environment(home.home.path()));
  auto watched = start_watched(std::move(options), failure);
  if (!watched) return std::nullopt;
  if (!wait_for(desk, {&*watched}, [&] { return desk.managed(); })) {
    failure = manager.name + " never managed the screen" + watched->logs();
  }
  desk.keeps_states = false;
  return watched;
}

void stop_window_manager(Desk& desk, Watched& manager, Observed& seen) {
  manager.child.kill_tree();
  (void)manager.child.wait();
  manager.drain();
  seen.logs += manager.logs();
  wait_for(desk, {}, [&] { return desk.unmanaged(); });
  desk.keeps_states = true;
}

fs::path state_file_under(const fs::path& home) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().filename() == ".window-state.json") return it->path();
  }
  return {};
}

// The scenario's own X server (its screen kScreen), the display of everything started after it.
std::optional<Watched> start_display(std::string& failure) {
  core::SpawnOptions options;
  options.program = "/usr/bin/Xvfb";
  if (!fs::exists(options.program)) {
    failure = "/usr/bin/Xvfb is missing: scripts/setup installs it";
    return std::nullopt;
  }
  // The display's number on standard output once it takes clients.
  options.args = {"-displayfd", "1", "-screen", "0", kScreen, "-nolisten", "tcp"};
  options.env = core::current_environment();
  auto server = start_watched(std::move(options), failure);
  if (!server) return std::nullopt;
  if (!testing::wait_until(
          [&] {
            server->drain();
            return server->out.find('\n') != std::string::npos;
          },
          60s, 20ms)) {
    failure = "the X server never took clients" + server->logs();
    return std::nullopt;
  }
  const std::string display = ":" + server->out.substr(0, server->out.find('\n'));
  ::setenv("DISPLAY", display.c_str(), 1);
  return server;
}

void WindowFrame::run(Observed& seen) {
  auto server = start_display(seen.failure);
  if (!server) return;
  Desk desk;
  if (!desk) {
    seen.failure = "cannot open the display";
    return;
  }
  seen.screen = desk.screen();
  Home home;
  const std::vector<fs::path> files = {home.home / "dropped.txt", home.home / "passed over.txt",
                                       home.home / "dropped later.txt"};
  Json names = Json::array();
  for (const auto& file : files) {
    std::ofstream(file) << "x";
    names.push_back(file.string());
  }
  auto first = start(desk, home, "frame:" + core::write_json(names), seen.failure);
  if (!first) return;
  Watched& program = first->program;
  const unsigned long window = first->window;
  if (!seen.failure.empty()) return stop(*first, seen);
  Rect frame = desk.geometry(window);
  {
    // Drags from a source beside the window; the second lets go over the bare screen.
    const Point source_at{frame.x + frame.width + 10, frame.y};
    std::vector<std::string> uris;
    for (const auto& file : files) {
      gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
      uris.emplace_back(uri);
      g_free(uri);
    }
    core::SpawnOptions options;
    options.program = kDragSource;
    options.args = {std::to_string(source_at.x), std::to_string(source_at.y)};
    options.args.insert(options.args.end(), uris.begin(), uris.end());
    options.env = core::current_environment();
    options.in = core::Stdio::null;
    auto child = core::spawn_process(options);
    if (!child) {
      seen.failure = child.error();
      return stop(*first, seen);
    }
    Watched source{std::move(*child), {}, {}};
    const Point from{source_at.x + 50, source_at.y + 50};
    const Point to = on_screen(frame, Spot::drop);
    const Point away{source_at.x + 50, source_at.y + 300};
    if (!wait_for(desk, {&program, &source}, [&] { return source.said("shown"); })) {
      seen.failure = "the drag source never showed" + source.logs();
      return stop(*first, seen);
    }
    if (drag(desk, program, source, from, to, away, 0, true))
      seen.first_drop = wait_readable(desk, program, 0);
    seen.hover_ended = drag(desk, program, source, from, to, away, 1, false);
    if (drag(desk, program, source, from, to, away, 2, true))
      seen.last_drop = wait_readable(desk, program, 2);
    source.child.kill_tree();
    (void)source.child.wait();
    seen.logs += source.logs();
  }
  seen.edges.emplace_back().desk = "no window manager";
  check_edges(desk, program, window, seen.edges.back());
  seen.title_bars.emplace_back().desk = "no window manager";
  check_title_bar(desk, program, window, seen.title_bars.back());
  stop(*first, seen);
  const fs::path state = state_file_under(home.home.path());
  if (state.empty()) {
    seen.failure = "the program kept no window state";
    return;
  }
  auto keep_position = [&](int x, int y) {
    std::ofstream(state) << core::write_json(Json{{"main", Json{{"x", x},
                                                                {"y", y},
                                                                {"width", 1100},
                                                                {"height", 700},
                                                                {"maximized", false},
                                                                {"fullscreen", false}}}});
  };
  {
    // Kept positions: one off every monitor, one that just fits.
    const Point fits{seen.screen.x - 1100, seen.screen.y - 700};
    const Rect centred{fits.x / 2, fits.y / 2, 1100, 700};
    for (auto [x, y, expected, into] :
         {std::tuple{seen.screen.x + 800, seen.screen.y + 400, centred, &seen.off_screen},
          std::tuple{fits.x, fits.y, Rect{fits.x, fits.y, 1100, 700}, &seen.on_screen}}) {
      keep_position(x, y);
      auto again = start(desk, home, "frame:[]", seen.failure);
      if (!again) return;
      // The window shows its place once it is mapped.
      wait_for(desk, {&again->program},
               [&] { return (*into = desk.geometry(again->window)) == expected; });
      stop(*again, seen);
    }
  }
  for (const WindowManager& wm : kWindowManagers) {
    // The title bar and the edges again under a window manager, with the window away from the
    // screen's edges, which the manager's moves stick to, and with the manager stopped from a
    // press until after its release; then the title and an edge at GDK_SCALE=2.
    auto manager = start_window_manager(desk, home, wm, seen.failure);
    if (!manager) return;
    if (seen.failure.empty()) {
      keep_position(200, 100);
      if (auto again = start(desk, home, "frame:[]", seen.failure)) {
        if (seen.failure.empty()) {
          seen.title_bars.emplace_back().desk = wm.name;
          check_title_bar(desk, again->program, again->window, seen.title_bars.back());
          seen.edges.emplace_back().desk = wm.name;
          check_edges(desk, again->program, again->window, seen.edges.back());
          check_late_drags(desk, again->program, again->window, manager->child.pid(), wm.name,
                           seen.late_drags);
        }
        stop(*again, seen);
      }
    }
    if (seen.failure.empty()) {
      if (auto scaled = start(desk, home, "frame:[]", seen.failure, {{"GDK_SCALE", "2"}})) {
        if (seen.failure.empty()) {
          seen.scaled_moves.emplace_back().desk = wm.name;
          check_scaled_title(desk, scaled->program, scaled->window, seen.scaled_moves.back());
          check_scaled_edges(desk, scaled->program, scaled->window, seen.edges.back());
        }
        stop(*scaled, seen);
      }
    }
    stop_window_manager(desk, *manager, seen);
    if (!seen.failure.empty()) return;
  }
}

TEST_F(WindowFrame, ADroppedFileBecomesReadableAndOneOnlyDraggedOverDoesNot) {
  ASSERT_TRUE(seen_->first_drop) << "the dropped file never became readable" << seen_->logs;
  EXPECT_EQ(*seen_->first_drop, Json::array({true, false, false}));
  EXPECT_TRUE(seen_->hover_ended) << "the drag over the window did not end outside it";
  // Registered before the last drop, the file only dragged over would be readable by now.
  ASSERT_TRUE(seen_->last_drop) << "the file dropped last never became readable" << seen_->logs;
  EXPECT_EQ(*seen_->last_drop, Json::array({true, false, true}));
}

TEST_F(WindowFrame, APressDraggedOnTheTitleMovesTheWindowAndOneOnThePagesOwnElementsDoesNot) {
  ASSERT_EQ(seen_->title_bars.size(), kDesks) << seen_->logs;
  for (const TitleBar& bar : seen_->title_bars) {
    SCOPED_TRACE(bar.desk);
    ASSERT_TRUE(bar.move_press) << seen_->logs;
    EXPECT_EQ((*bar.move_press)["target"], "title");
    EXPECT_TRUE(bar.click_after_move_reached_page) << seen_->logs;
    EXPECT_FALSE(bar.move_release_reached_page) << "the page heard of the move's release";
    EXPECT_EQ(bar.after_move, (Rect{bar.before_move.x + 60, bar.before_move.y + 40,
                                    bar.before_move.width, bar.before_move.height}))
        << "before " << bar.before_move;
    for (const std::string& id : kOwnInTitleBar) {
      EXPECT_TRUE(bar.own_pressed.at(id)) << "the page never saw the press on " << id;
      EXPECT_TRUE(bar.own_released.at(id)) << "the page never saw the release from " << id;
      EXPECT_EQ(bar.after_own.at(id), bar.before_own.at(id)) << id;
    }
  }
}

TEST_F(WindowFrame, AClickLetGoAtOnceOnTheTitleLeavesTheWindowAndTheNextClickReachesThePage) {
  ASSERT_EQ(seen_->title_bars.size(), kDesks) << seen_->logs;
  for (const TitleBar& bar : seen_->title_bars) {
    SCOPED_TRACE(bar.desk);
    EXPECT_TRUE(bar.click_released) << "the page never saw the click" << seen_->logs;
    EXPECT_EQ(bar.after_click, bar.before_click) << "the window followed the pointer";
    EXPECT_TRUE(bar.next_click_reached_page) << "the click on the button was taken from the page";
  }
}

TEST_F(WindowFrame, ADoubleClickOnTheTitleMaximizesAndAnotherRestores) {
  ASSERT_EQ(seen_->title_bars.size(), kDesks) << seen_->logs;
  for (const TitleBar& bar : seen_->title_bars) {
    SCOPED_TRACE(bar.desk);
    ASSERT_TRUE(bar.second_press) << seen_->logs;
    EXPECT_EQ((*bar.second_press)["detail"], 2);
    EXPECT_EQ(bar.double_clicks, (std::vector<std::string>{"add", "remove"}));
    EXPECT_EQ(bar.maximized, (std::vector<bool>{true, false})) << seen_->logs;
    EXPECT_EQ(bar.after_double_clicks, bar.before_double_clicks);
    // Maximized: the corner is the page's.
    EXPECT_TRUE(bar.maximized_corner_reached_page);
    EXPECT_EQ(bar.after_maximized_corner, bar.before_maximized_corner);
  }
  // Each window manager made it fill its work area.
  for (std::size_t i = 1; i < seen_->title_bars.size(); ++i) {
    const TitleBar& bar = seen_->title_bars[i];
    EXPECT_GT(bar.workarea.width, 0) << bar.desk << " set no _NET_WORKAREA";
    EXPECT_EQ(bar.while_maximized, bar.workarea) << bar.desk;
  }
}

TEST_F(WindowFrame, AHeldPressOnTheTitleFlickedAndLetGoAtOnceLeavesTheWindowAndTheNextClick) {
  ASSERT_EQ(seen_->title_bars.size(), kDesks) << seen_->logs;
  for (const TitleBar& bar : seen_->title_bars) {
    SCOPED_TRACE(bar.desk);
    EXPECT_TRUE(bar.flick_pressed) << "the page never saw the press" << seen_->logs;
    EXPECT_EQ(bar.after_flick, bar.before_flick) << "the window followed the pointer";
    EXPECT_TRUE(bar.flick_next_click_reached_page)
        << "the click on the button was taken from the page";
  }
}

TEST_F(WindowFrame, TheCornerAndAnEdgeResizeWithinTheMinimum) {
  ASSERT_EQ(seen_->edges.size(), kDesks) << seen_->logs;
  for (const EdgeChecks& edges : seen_->edges) {
    SCOPED_TRACE(edges.desk);
    const Rect& b = edges.before_grow;
    EXPECT_EQ(edges.after_grow, (Rect{b.x, b.y, b.width + 100, b.height + 60})) << "before " << b;
    EXPECT_EQ(edges.after_shrink, (Rect{b.x, b.y, 1024, 660}));
    EXPECT_EQ(edges.after_edge, (Rect{b.x, b.y, 1024 + 80, 660}));
  }
}

TEST_F(WindowFrame, AClickLetGoAtOnceOnAnEdgeOrCornerKeepsTheSizeAndTheNextClickReachesThePage) {
  ASSERT_EQ(seen_->edges.size(), kDesks) << seen_->logs;
  for (const EdgeChecks& edges : seen_->edges) {
    SCOPED_TRACE(edges.desk);
    ASSERT_EQ(edges.taps.size(), 2u);
    for (const EdgeChecks::Tap& tap : edges.taps) {
      EXPECT_EQ(tap.after, tap.before) << "the window followed the pointer from " << tap.where;
      EXPECT_TRUE(tap.next_click_reached_page)
          << "after a click on " << tap.where
          << ", the click on the button was taken from the page";
    }
  }
}

TEST_F(WindowFrame, AnEdgeDraggedAtScaleTwoResizesByWhatThePointerMoved) {
  ASSERT_EQ(seen_->edges.size(), kDesks) << seen_->logs;
  for (std::size_t i = 1; i < seen_->edges.size(); ++i) {
    const EdgeChecks& edges = seen_->edges[i];
    SCOPED_TRACE(edges.desk);
    ASSERT_EQ(edges.scaled.size(), 2u) << seen_->logs;
    for (const EdgeChecks::Scaled& drag : edges.scaled) {
      EXPECT_TRUE(drag.placed) << "the window never moved to where " << drag.where
                               << " is on the screen; it is at " << drag.before;
      EXPECT_EQ(drag.after, drag.expected) << drag.where << ", before " << drag.before;
    }
  }
}

// With the window manager stopped from the press until after the release, the request for a
// resize or move reaches it only after the release. The window then keeps the size or place it
// had before or took from the drag, and never follows the pointer with no button held.
void expect_still(const std::vector<LateDrag>& drags, bool titles, const std::string& logs) {
  ASSERT_EQ(drags.size(), 3 * kWindowManagers.size()) << logs;
  for (const LateDrag& drag : drags) {
    if ((drag.where == "the title") != titles) continue;
    SCOPED_TRACE(drag.desk + ", " + drag.where);
    EXPECT_TRUE(drag.press_seen) << "the program never took up the press";
    EXPECT_TRUE(drag.drag_seen) << "the program never took up the motion";
    EXPECT_TRUE(drag.release_seen) << "the program never took up the release";
    EXPECT_TRUE(drag.manager_went_on) << "the window manager never answered after going on";
    EXPECT_TRUE(drag.after_release == drag.before || drag.after_release == drag.dragged)
        << "before " << drag.before << ", dragged " << drag.dragged << ", after the release "
        << drag.after_release;
    EXPECT_EQ(drag.after_motion, drag.after_release)
        << "the window followed the pointer with no button held";
    EXPECT_TRUE(drag.next_click_reached_page) << "the click on the button was taken from the page";
  }
}

TEST_F(WindowFrame, AnEdgeAndACornerLetGoOnThePageBeforeTheManagerTookThemLeaveTheWindowStill) {
  expect_still(seen_->late_drags, false, seen_->logs);
}

TEST_F(WindowFrame, ATitleDragLetGoBeforeTheManagerTookItLeavesTheWindowStill) {
  expect_still(seen_->late_drags, true, seen_->logs);
}

TEST_F(WindowFrame, ATitleDraggedAtScaleTwoFromAnOddPixelMovesByWhatThePointerMoved) {
  ASSERT_EQ(seen_->scaled_moves.size(), kWindowManagers.size()) << seen_->logs;
  for (const ScaledMove& move : seen_->scaled_moves) {
    SCOPED_TRACE(move.desk);
    EXPECT_TRUE(move.placed) << "the window never moved where the test put it: " << move.before;
    EXPECT_EQ(move.after, move.expected) << "before " << move.before;
  }
}

TEST_F(WindowFrame, AKeptPositionOffEveryMonitorComesBackCentredAndOneOnScreenExactly) {
  EXPECT_EQ(seen_->off_screen,
            (Rect{(seen_->screen.x - 1100) / 2, (seen_->screen.y - 700) / 2, 1100, 700}));
  EXPECT_EQ(seen_->on_screen, (Rect{seen_->screen.x - 1100, seen_->screen.y - 700, 1100, 700}));
}

}  // namespace
}  // namespace velmo::gui
