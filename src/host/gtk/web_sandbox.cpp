#include "host/gtk/web_sandbox.h"

#include <fcntl.h>
#include <gdk/gdk.h>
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

#include "core/os.h"
#include "core/unique_fd.h"
#include "host/gtk/bus_addresses.h"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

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

// A variable set for WebKit, and the value it was given.
struct OwnVariable {
  std::string name, value;
};
std::vector<OwnVariable>& sandbox_variables_set() {
  static std::vector<OwnVariable> variables;
  return variables;
}

// Enough of a complaint to name the reason; the rest is not read.
constexpr std::size_t kMaxComplaint = 4096;

// What the web process's sandbox binds beyond the system's folders, and how each is made fit:
//   the page extension's and the playback element's folders, the media cache root:
//       handed over (add_path_to_sandbox) only where sandbox_path_unfit() finds no fault;
//   the web view's data tree with "mediakeys/v1", and its cache tree:
//       prepare_web_view_folders() (web_view_folders.h), real folders of this user with no link
//       inside, else none;
//   the folder of GStreamer's registry:
//       place_media_registry() (the same), a real folder of this user, else no registry is named;
//   the buses' sockets' folders:
//       hand_over_bus_addresses() (bus_addresses.h) resolves a link on the way; bus_unfit()
//       checks;
//   the home, the runtime folder and the places of kBindGroups:
//       sandbox_places_unfit(), the display's group once GDK opened it; where one is unfit the
//       web process runs without the sandbox, unless it is another user's file: then the start
//       ends.
using Base = SandboxBase;
using From = BindFrom;

// WebKit's launcher binds these where they exist: one that is missing is left out, but one that
// cannot be resolved for another reason (a file or a closed folder on its way, a loop of links)
// ends bubblewrap, and WebKit with it. Grouped and ordered as the launcher binds them, so that the
// next WebKit is compared group by group; a new bind of WebKit's is one line here.
// Fonts (WebKit's bindFonts): fontconfig's configuration, cache and fonts.
constexpr SandboxBind kFontBinds[] = {
    {Base::config, "fontconfig"}, {Base::home, ".fontconfig"},     {Base::cache, "fontconfig"},
    {Base::home, ".fonts.conf"},  {Base::config, ".fonts.conf.d"}, {Base::data, "fonts"},
    {Base::home, ".fonts"},
};
// Sound (bindPulse, then bindSndio): PulseAudio's socket folder and configuration, ALSA's, and
// sndio's sockets, of which those in /tmp any user may make.
constexpr SandboxBind kSoundBinds[] = {
    {Base::runtime, "pulse"},  {Base::config, "pulse"}, {Base::home, ".pulse"},
    {Base::home, ".asoundrc"}, {Base::tmp, "sndio"},    {Base::tmp, "sndio-", From::uid},
    {Base::home, ".sndio"},
};
// Themes and icons (bindGtkData): GTK's settings, themes and icons.
constexpr SandboxBind kThemeBinds[] = {
    {Base::config, "gtk-3.0"},
    {Base::data, "themes"},
    {Base::home, ".themes"},
    {Base::home, ".icons"},
};
// X (bindX11): the display's socket and the authority file, bound on any display but Wayland's.
constexpr SandboxBind kXBinds[] = {
    {Base::tmp, ".X11-unix/X", From::x_display},
    {Base::home, ".Xauthority", From::x_authority},
};
// Wayland (bindWayland): the compositor's socket, bound only on a Wayland display.
constexpr SandboxBind kWaylandBinds[] = {{Base::runtime, "wayland-0", From::wayland_display}};
// GStreamer (bindGStreamerData): its data and its registry's folder, while no registry is named.
// The buses (WebKit's D-Bus proxies) are their addresses: bus_unfit().
constexpr SandboxBind kGStreamerBinds[] = {
    {Base::data, "gstreamer-1.0"},
    {Base::cache, "gstreamer-1.0"},
};
constexpr SandboxBindGroup kBindGroups[] = {
    {"bindFonts", kFontBinds, std::nullopt},
    {"bindPulse, bindSndio", kSoundBinds, std::nullopt},
    {"bindGtkData", kThemeBinds, std::nullopt},
    {"bindX11", kXBinds, DisplayKind::x11},
    {"bindWayland", kWaylandBinds, DisplayKind::wayland},
    {"bindGStreamerData", kGStreamerBinds, std::nullopt},
};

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

// Of several unfit places, the one named: another user's first, else the first found.
std::optional<PlacesUnfit> chosen(std::vector<PlacesUnfit>& found) {
  for (auto& unfit : found) {
    if (unfit.another_users) return std::move(unfit);
  }
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// The unfit places among the binds of the groups bound on the display of `places`: with
// `display_only` those of its display's group alone.
void note_unfit_binds(const SandboxPlaces& places, bool display_only,
                      std::vector<PlacesUnfit>& found) {
  for (const auto& group : kBindGroups) {
    if (group.display ? *group.display != places.display : display_only) continue;
    for (const auto& bind : group.binds) {
      if (const auto place = sandbox_bind_place(places, bind)) {
        if (auto unfit = bind_unfit(*place)) found.push_back(std::move(*unfit));
      }
    }
  }
}

}  // namespace

DisplayKind opened_display_kind() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return DisplayKind::unopened;
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::wayland;
#endif
  return DisplayKind::x11;
}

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
  places.accessibility_bus = accessibility_bus_address();
  if (const char* authority = g_getenv("XAUTHORITY"); authority && *authority) {
    places.x_authority = authority;
  }
  return places;
}

std::span<const SandboxBindGroup> sandbox_bind_groups() {
  return kBindGroups;
}

std::optional<std::filesystem::path> sandbox_base(const SandboxPlaces& places, SandboxBase base) {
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

std::optional<std::filesystem::path> sandbox_bind_place(const SandboxPlaces& places,
                                                        const SandboxBind& bind) {
  if (bind.from == From::x_authority && places.x_authority) return *places.x_authority;
  const auto base = sandbox_base(places, bind.base);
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
  note_unfit_binds(places, false, found);
  return chosen(found);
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

SandboxProbe SandboxProbe::start(const std::filesystem::path& program,
                                 const SandboxPlaces& places) {
  SandboxProbe probe;
  probe.program_ = program;
  probe.places_ = places;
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

void SandboxProbe::display_opened(DisplayKind display) {
  places_.display = display;
  std::vector<PlacesUnfit> found;
  if (unfit_) found.push_back(std::move(*unfit_));
  note_unfit_binds(places_, true, found);
  unfit_ = chosen(found);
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

void set_sandbox_variable(const char* name, const std::string& value) {
  g_setenv(name, value.c_str(), TRUE);
  auto& set = sandbox_variables_set();
  const auto same = std::ranges::find(set, std::string_view(name), &OwnVariable::name);
  if (same != set.end()) {
    same->value = value;
  } else {
    set.push_back({name, value});
  }
}

std::span<const std::string> web_sandbox_variables() {
  static std::vector<std::string> names;
  names.clear();
  for (const auto& [name, value] : sandbox_variables_set()) {
    if (const char* now = g_getenv(name.c_str()); now != nullptr && value == now) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace velmo::host::gtk
