#include "host/gtk/web_sandbox.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "core/beneath.h"
#include "core/os.h"
#include "core/own_files.h"
#include "host/gtk/glib_ptr.h"

// Last: Xlib's macros (None, Success, True) would shadow names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmo::host::gtk {

namespace {

// Bubblewrap's complaint as one line: its lines joined, blanks dropped.
std::string one_line(std::string_view text) {
  std::string line;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view part = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!part.empty() && (part.back() == '\r' || part.back() == ' ')) part.remove_suffix(1);
    if (part.empty()) continue;
    if (!line.empty()) line += "; ";
    line += part;
  }
  return line;
}

std::vector<std::string>& set_by_us() {
  static std::vector<std::string> names;
  return names;
}

// Enough of a complaint to name the reason; the rest is not read.
constexpr std::size_t kMaxComplaint = 4096;

// What the web process's sandbox binds beyond the system's folders, and how each is made fit:
//   the page extension's and the playback element's folders, the media cache root:
//       handed over (add_path_to_sandbox) only where sandbox_path_unfit() finds no fault;
//   the web view's data tree with "mediakeys/v1", and its cache tree:
//       prepare_web_view_folders(), real folders of this user with no link inside, else none;
//   the folder of GStreamer's registry:
//       place_media_registry(), a real folder of this user, else no registry is named;
//   the buses' sockets' folders:
//       hand_over_bus_addresses() resolves a link on the way; sandbox_places_unfit() checks;
//   the home, the runtime folder and the places of kBindGroups:
//       sandbox_places_unfit(); where one is unfit the web process runs without the sandbox,
//       unless it is another user's file: then the start ends.
enum class Base { home, config, data, cache, runtime, tmp };

// Where WebKit takes part of a place from elsewhere.
enum class From {
  name,             // the base and the name as written
  uid,              // the name, then the real user id
  x_display,        // the name, then the local X display's number; none without one
  wayland_display,  // WAYLAND_DISPLAY in place of the name, where set
  x_authority,      // XAUTHORITY in place of the whole, where set
};

struct UserBind {
  Base base;
  std::string_view name;
  From from = From::name;
};

// WebKit's launcher binds these where they exist: one that is missing is left out, but one that
// cannot be resolved for another reason (a file or a closed folder on its way, a loop of links)
// ends bubblewrap, and WebKit with it. Grouped and ordered as the launcher binds them, so that the
// next WebKit is compared group by group; a new bind of WebKit's is one line here.
// Fonts (WebKit's bindFonts): fontconfig's configuration, cache and fonts.
constexpr UserBind kFontBinds[] = {
    {Base::config, "fontconfig"}, {Base::home, ".fontconfig"},     {Base::cache, "fontconfig"},
    {Base::home, ".fonts.conf"},  {Base::config, ".fonts.conf.d"}, {Base::data, "fonts"},
    {Base::home, ".fonts"},
};
// Sound (bindPulse, then bindSndio): PulseAudio's socket folder and configuration, ALSA's, and
// sndio's sockets, of which those in /tmp any user may make.
constexpr UserBind kSoundBinds[] = {
    {Base::runtime, "pulse"},  {Base::config, "pulse"}, {Base::home, ".pulse"},
    {Base::home, ".asoundrc"}, {Base::tmp, "sndio"},    {Base::tmp, "sndio-", From::uid},
    {Base::home, ".sndio"},
};
// Themes and icons (bindGtkData): GTK's settings, themes and icons.
constexpr UserBind kThemeBinds[] = {
    {Base::config, "gtk-3.0"},
    {Base::data, "themes"},
    {Base::home, ".themes"},
    {Base::home, ".icons"},
};
// X (bindX11): the display's socket and the authority file.
constexpr UserBind kXBinds[] = {
    {Base::tmp, ".X11-unix/X", From::x_display},
    {Base::home, ".Xauthority", From::x_authority},
};
// Wayland (bindWayland): the compositor's socket, bound where the display is Wayland's.
constexpr UserBind kWaylandBinds[] = {{Base::runtime, "wayland-0", From::wayland_display}};
// GStreamer (bindGStreamerData): its data and its registry's folder, while no registry is named.
// The buses (WebKit's D-Bus proxies) are their addresses: bus_unfit().
constexpr UserBind kGStreamerBinds[] = {
    {Base::data, "gstreamer-1.0"},
    {Base::cache, "gstreamer-1.0"},
};
constexpr std::span<const UserBind> kBindGroups[] = {kFontBinds, kSoundBinds,   kThemeBinds,
                                                     kXBinds,    kWaylandBinds, kGStreamerBinds};

// The base a bind is joined to; none where WebKit would not find it as given here (a home that
// is unset or relative is not the one WebKit takes).
std::optional<std::filesystem::path> base_of(const SandboxPlaces& places, Base base) {
  std::filesystem::path path;
  switch (base) {
    case Base::home:
      path = places.home.value_or(std::string());
      break;
    case Base::config:
      path = places.config;
      break;
    case Base::data:
      path = places.data;
      break;
    case Base::cache:
      path = places.cache;
      break;
    case Base::runtime:
      path = places.runtime;
      break;
    case Base::tmp:
      path = places.tmp;
      break;
  }
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The place a bind names for `places`; none where WebKit binds nothing for it.
std::optional<std::filesystem::path> place_of(const SandboxPlaces& places, const UserBind& bind) {
  if (bind.from == From::x_authority && places.x_authority) return *places.x_authority;
  const auto base = base_of(places, bind.base);
  if (!base) return std::nullopt;
  std::string name(bind.name);
  switch (bind.from) {
    case From::uid:
      name += std::to_string(places.uid);
      break;
    case From::x_display:
      if (!places.x_display) return std::nullopt;
      name += *places.x_display;
      break;
    case From::wayland_display:
      // Joined as GLib joins names: an absolute one goes beneath the base too.
      if (places.wayland_display) {
        name = std::filesystem::path(*places.wayland_display).relative_path().string();
      }
      break;
    case From::name:
    case From::x_authority:
      break;
  }
  return *base / name;
}

// As bubblewrap takes a bind "if it exists": resolved, or missing. An unfit one is another
// user's where the entry at its path is.
std::optional<PlacesUnfit> bind_unfit(const std::filesystem::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr || errno == ENOENT) return std::nullopt;
  const std::string why = core::last_os_error_text();
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) == 0 && entry.st_uid != ::geteuid()) {
    return PlacesUnfit{"the sandbox cannot bind " + path.string() + ", another user's (uid " +
                           std::to_string(entry.st_uid) + "): " + why +
                           "; the web process does not go without the sandbox for another "
                           "user's file",
                       true};
  }
  return PlacesUnfit{"the sandbox cannot bind " + path.string() + ": " + why};
}

// WebKit compares what it is handed with the home's path, so it needs a home that resolves.
std::optional<std::string> home_unfit(const std::optional<std::string>& home) {
  if (!home) return std::string("HOME is unset");
  if (!std::filesystem::path(*home).is_absolute()) {
    return "HOME (\"" + *home + "\") is no absolute path";
  }
  struct stat info {};
  if (::stat(home->c_str(), &info) != 0) {
    return "the home folder " + *home + " cannot be reached: " + core::last_os_error_text();
  }
  if (!S_ISDIR(info.st_mode)) return "the home " + *home + " is no folder";
  if (::access(home->c_str(), X_OK) != 0) {
    return "the home folder " + *home + " cannot be entered: " + core::last_os_error_text();
  }
  return std::nullopt;
}

// WebKit makes "webkitgtk" in the runtime folder and writes its D-Bus proxies' sockets there,
// and bubblewrap what it reports of them; a folder with no room for that ends the program.
std::optional<std::string> runtime_unfit(const std::filesystem::path& runtime) {
  if (auto unfit = proxy_sockets_unfit(runtime)) return unfit;
  const std::filesystem::path folder = runtime / "webkitgtk";
  const std::string cannot =
      "the runtime folder " + runtime.string() + " cannot hold the sandbox's files: ";
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return cannot + core::last_os_error_text();
  std::string name = (folder / ".room-XXXXXX").string();
  const int fd = g_mkstemp_full(name.data(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return cannot + core::last_os_error_text();
  const core::UniqueFd held(fd);
  ::unlink(name.c_str());
  const std::string bytes(4096, '\0');
  errno = 0;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    return cannot + (errno == 0 ? std::string("a short write") : core::last_os_error_text());
  }
  return std::nullopt;
}

// A folder just opened is one of this user's that the web process may enter and write.
bool usable_own_folder(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         ::faccessat(fd, ".", R_OK | W_OK | X_OK, AT_EACCESS) == 0;
}

// One tree of the web view's: made (0700), what else held its name replaced, and repaired in one
// walk. WebKit writes through a link in its trees, and binds what one at "mediakeys/v1" names
// read-write into the sandbox, so no link is left inside.
std::optional<core::UniqueFd> web_view_tree(const std::filesystem::path& path,
                                            const core::OwnTreeRepair& repair) {
  auto fd = core::open_own_folder(path, {.make = true, .mode = 0700, .replace_other = true});
  if (!fd || !usable_own_folder(fd->get())) return std::nullopt;
  core::repair_own_tree(fd->get(), repair);
  return std::move(*fd);
}

// The span of a bus address that is its socket's path, as WebKit's proxy reads it: after the
// first "path=" of a "unix:" address, up to a ",".
std::optional<std::pair<std::size_t, std::size_t>> socket_span(std::string_view address) {
  constexpr std::string_view kPath = "path=";
  const auto at = address.find(kPath);
  if (!address.starts_with("unix:") || at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + kPath.size();
  const std::size_t to = std::min(address.find(',', from), address.size());
  return std::pair{from, to - from};
}

// The socket's path with the links on its way resolved; none where its folder does not resolve.
std::optional<std::filesystem::path> resolved_socket(const std::filesystem::path& socket) {
  char resolved[PATH_MAX];
  if (::realpath(socket.c_str(), resolved) != nullptr) return std::filesystem::path(resolved);
  std::filesystem::path folder = socket.parent_path();
  if (folder.empty()) folder = ".";
  if (::realpath(folder.c_str(), resolved) == nullptr) return std::nullopt;
  return std::filesystem::path(resolved) / socket.filename();
}

// What the session bus answers for the accessibility bus, as WebKit asks it.
std::optional<std::string> accessibility_bus_of_session() {
  ErrorSlot error;
  auto bus =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return std::nullopt;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, error.out()));
  if (!reply) return std::nullopt;
  const char* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  if (address == nullptr || *address == '\0') return std::nullopt;
  return std::string(address);
}

// The X root window's AT_SPI_BUS, which the accessibility bus's launcher sets on X displays.
std::optional<std::string> accessibility_bus_of_display() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<std::string> found;
  if (const Atom atom = XInternAtom(display, "AT_SPI_BUS", True); atom != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 8192, False, XA_STRING,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      if (type == XA_STRING && format == 8 && count > 0) {
        found.emplace(reinterpret_cast<const char*>(data), count);
      }
      XFree(data);
    }
  }
  XCloseDisplay(display);
  return found;
}

// Whether a D-Bus address may carry `path` as it stands (the bytes it need not escape).
bool plain_in_address(const std::string& path) {
  return std::ranges::all_of(path, [](unsigned char c) {
    return g_ascii_isalnum(c) ||
           std::string_view("-_/.\\*").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

SandboxPlaces SandboxPlaces::of_this_process() {
  // The user's base folders as GLib, and through it WebKit, answers: not the program's own
  // folders, which the core derives (app_folders.h), but the places WebKit binds beneath them.
  SandboxPlaces places;
  if (const char* home = g_getenv("HOME")) places.home = home;
  places.config = g_get_user_config_dir();
  places.data = g_get_user_data_dir();
  places.cache = g_get_user_cache_dir();
  places.runtime = g_get_user_runtime_dir();
  places.uid = ::getuid();
  if (const char* display = g_getenv("DISPLAY"); display && display[0] == ':') {
    std::string_view number(display + 1);
    const auto digit = [](char c) { return g_ascii_isdigit(c); };
    number = number.substr(0, std::ranges::find_if_not(number, digit) - number.begin());
    if (!number.empty()) places.x_display = std::string(number);
  }
  if (const char* wayland = g_getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
    places.wayland_display = wayland;
  }
  if (const char* session = g_getenv("DBUS_SESSION_BUS_ADDRESS")) places.session_bus = session;
  if (const char* a11y = g_getenv("AT_SPI_BUS_ADDRESS"); a11y && *a11y) {
    places.accessibility_bus = a11y;
  } else if (auto answered = accessibility_bus_of_session()) {
    places.accessibility_bus = std::move(answered);
  } else {
    places.accessibility_bus = accessibility_bus_of_display();
  }
  if (const char* authority = g_getenv("XAUTHORITY"); authority && *authority) {
    places.x_authority = authority;
  }
  return places;
}

std::optional<PlacesUnfit> sandbox_places_unfit(const SandboxPlaces& places) {
  // Every check runs, in order: another user's file ends the start whatever else is unfit.
  std::vector<PlacesUnfit> found;
  const auto note = [&](std::optional<std::string> why) {
    if (why) found.push_back({std::move(*why)});
  };
  note(home_unfit(places.home));
  note(runtime_unfit(places.runtime));
  note(bus_unfit("session", places.session_bus));
  note(bus_unfit("accessibility", places.accessibility_bus));
  for (const auto group : kBindGroups) {
    for (const auto& bind : group) {
      if (const auto place = place_of(places, bind)) {
        if (auto unfit = bind_unfit(*place)) found.push_back(std::move(*unfit));
      }
    }
  }
  for (auto& unfit : found) {
    if (unfit.another_users) return std::move(unfit);
  }
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<std::string> resolved_bus_address(std::string_view bus_address) {
  const auto span = socket_span(bus_address);
  if (!span) return std::nullopt;
  const std::filesystem::path socket(bus_address.substr(span->first, span->second));
  const auto resolved = resolved_socket(socket);
  if (!resolved || *resolved == socket || !plain_in_address(resolved->string())) {
    return std::nullopt;
  }
  return std::string(bus_address.substr(0, span->first)) + resolved->string() +
         std::string(bus_address.substr(span->first + span->second));
}

void hand_over_bus_addresses(SandboxPlaces& places) {
  const std::pair<const char*, std::optional<std::string>*> buses[] = {
      {"DBUS_SESSION_BUS_ADDRESS", &places.session_bus},
      {"AT_SPI_BUS_ADDRESS", &places.accessibility_bus}};
  for (const auto& [name, address] : buses) {
    if (!*address) continue;
    if (auto resolved = resolved_bus_address(**address)) *address = std::move(resolved);
    const char* set = g_getenv(name);
    if (set != nullptr && **address == set) continue;
    // One found on the session bus or the display is the program's: what it starts for the
    // user finds its own.
    if (set == nullptr || *set == '\0') set_by_us().emplace_back(name);
    g_setenv(name, (*address)->c_str(), TRUE);
  }
}

WebViewFolders prepare_web_view_folders(const std::optional<std::filesystem::path>& state,
                                        const std::optional<std::filesystem::path>& cache) {
  if (!state || !cache) return {};
  // What the page stores in the data tree is the user's alone. WebKit makes its files with the
  // usual modes: those of earlier runs are narrowed before it opens them.
  auto data = web_view_tree(*state / "webview", {.remove_links = true, .make_private = true});
  auto cached = web_view_tree(*cache / "webview", {.remove_links = true});
  if (!data || !cached) return {};
  // The sandbox binds the media keys' folder read-write; WebKit would make it by path.
  auto keys = core::ensure_folder_at(data->get(), "mediakeys", 0700);
  if (!keys || !usable_own_folder(keys->get())) return {};
  auto version = core::ensure_folder_at(keys->get(), "v1", 0700);
  if (!version || !usable_own_folder(version->get())) return {};
  return {*state / "webview", *cache / "webview"};
}

std::optional<std::string> sandbox_path_unfit(const std::filesystem::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return path.string() + " cannot be resolved: " + core::last_os_error_text();
  }
  struct stat info {};
  if (::stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) {
    return path.string() + " is no folder";
  }
  return std::nullopt;
}

std::optional<std::string> proxy_sockets_unfit(const std::filesystem::path& runtime_folder) {
  // The longest of the names WebKit gives them.
  constexpr std::string_view kProxySocket = "/webkitgtk/a11y-proxy-XXXXXX";
  const std::size_t length = runtime_folder.native().size() + kProxySocket.size();
  if (length < sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
  return "the runtime folder " + runtime_folder.string() +
         " has too long a path for the sandbox's D-Bus proxy sockets";
}

std::optional<std::string> bus_unfit(const char* bus, const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  const auto span = socket_span(*address);
  if (!span) return std::nullopt;
  const std::filesystem::path socket(address->substr(span->first, span->second));
  std::filesystem::path folder = socket.parent_path();
  if (folder.empty()) folder = ".";
  const std::string cannot = "the sandbox's D-Bus proxy cannot bind the " + std::string(bus) +
                             " bus's folder " + folder.string() + ": ";
  const auto resolved = resolved_socket(socket);
  if (!resolved) return cannot + core::last_os_error_text();
  if (*resolved != socket) return cannot + "a link is on its way";
  return std::nullopt;
}

SandboxProbe SandboxProbe::start(const std::filesystem::path& program,
                                 const SandboxPlaces& places) {
  SandboxProbe probe;
  probe.program_ = program;
  if ((probe.unfit_ = sandbox_places_unfit(places))) return probe;
  core::SpawnOptions options;
  options.program = program;
  // The namespaces and mounts WebKit asks for; bubblewrap adds a user namespace itself where
  // the caller lacks the capabilities, and that is what fails where the kernel forbids it.
  options.args = {"--ro-bind",
                  "/",
                  "/",
                  "--proc",
                  "/proc",
                  "--dev",
                  "/dev",
                  "--unshare-pid",
                  "--unshare-uts",
                  "--unshare-net",
                  "--unshare-ipc",
                  "--die-with-parent",
                  "/bin/true"};
  options.env = core::current_environment();
  options.in = core::Stdio::null;
  options.out = core::Stdio::null;
  options.err = core::Stdio::pipe;
  probe.child_ = core::spawn_process(options);
  return probe;
}

std::optional<std::string> SandboxProbe::refused() const {
  if (!unfit_ || !unfit_->another_users) return std::nullopt;
  return unfit_->why;
}

std::expected<void, std::string> SandboxProbe::result() {
  if (unfit_) return std::unexpected(unfit_->why);
  if (!child_) return std::unexpected("cannot run " + program_.string() + ": " + child_.error());
  std::string complaint;
  char buffer[1024];
  while (complaint.size() < kMaxComplaint) {
    const ssize_t n = ::read(child_->stderr_pipe.get(), buffer, sizeof buffer);
    if (n > 0) {
      complaint.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  child_->stderr_pipe.reset();
  auto status = child_->wait();
  if (!status) {
    return std::unexpected("cannot wait for " + program_.string() + ": " +
                           core::os_error_text(status.error()));
  }
  const int code = core::exit_code_of(*status);
  if (code == 0) return {};
  std::string reason = program_.string() + " failed";
  reason += code < 0 ? " (ended by a signal)" : " (exit status " + std::to_string(code) + ")";
  if (const std::string said = one_line(complaint); !said.empty()) reason += ": " + said;
  return std::unexpected(reason);
}

std::optional<std::string> sandbox_cannot_contain() {
  if (::geteuid() != 0) return std::nullopt;
  return "the program runs as root, for whom bubblewrap makes no user namespace";
}

void place_media_registry(const std::filesystem::path& folder) {
  constexpr const char* kRegistry = "GST_REGISTRY";
  if (g_getenv(kRegistry)) return;
  // WebKit binds the folder read-write, so a link or anything else at its name gives way to a
  // fresh folder; one that is not there would stop the web process.
  auto made = core::open_own_folder(folder, {.make = true, .replace_other = true});
  if (!made || !usable_own_folder(made->get())) return;
  g_setenv(kRegistry, (folder / "registry.bin").c_str(), TRUE);
  set_by_us().emplace_back(kRegistry);
}

std::span<const std::string> web_sandbox_variables() {
  return set_by_us();
}

}  // namespace velmo::host::gtk
