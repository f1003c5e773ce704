#include "host/gtk/web_sandbox.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/beneath.h"
#include "core/os.h"
#include "core/own_files.h"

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
//   the home, the runtime folder, the buses' folders and the user's folders of kUserBinds:
//       sandbox_places_unfit(); where one is unfit the web process runs without the sandbox.
enum class Base { home, config, data, cache, runtime };

struct UserBind {
  Base base;
  std::string_view name;
};

// Bound by WebKit where they exist: one that is missing is left out, but one that cannot be
// resolved for another reason (a file or a closed folder on its way) ends bubblewrap, and WebKit
// with it. A new bind of WebKit's is one line here.
constexpr UserBind kUserBinds[] = {
    {Base::config, "fontconfig"},    {Base::cache, "fontconfig"},    {Base::home, ".fonts.conf"},
    {Base::config, ".fonts.conf.d"}, {Base::data, "fonts"},          {Base::home, ".fonts"},
    {Base::config, "gtk-3.0"},       {Base::data, "themes"},         {Base::home, ".themes"},
    {Base::home, ".icons"},          {Base::runtime, "pulse"},       {Base::config, "pulse"},
    {Base::home, ".pulse"},          {Base::home, ".asoundrc"},      {Base::home, ".sndio"},
    {Base::data, "gstreamer-1.0"},   {Base::cache, "gstreamer-1.0"}, {Base::home, ".Xauthority"},
};

std::filesystem::path base_of(const SandboxPlaces& places, Base base) {
  switch (base) {
    case Base::home:
      return places.home.value_or(std::string());
    case Base::config:
      return places.config;
    case Base::data:
      return places.data;
    case Base::cache:
      return places.cache;
    case Base::runtime:
      break;
  }
  return places.runtime;
}

// As bubblewrap takes a bind "if it exists": resolved, or missing.
std::optional<std::string> bind_unfit(const std::filesystem::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr || errno == ENOENT) return std::nullopt;
  return "the sandbox cannot bind " + path.string() + ": " + core::last_os_error_text();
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

}  // namespace

SandboxPlaces SandboxPlaces::of_this_process() {
  SandboxPlaces places;
  if (const char* home = g_getenv("HOME")) places.home = home;
  places.config = g_get_user_config_dir();
  places.data = g_get_user_data_dir();
  places.cache = g_get_user_cache_dir();
  places.runtime = g_get_user_runtime_dir();
  places.session_bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  places.accessibility_bus = g_getenv("AT_SPI_BUS_ADDRESS");
  if (const char* authority = g_getenv("XAUTHORITY"); authority && *authority) {
    places.x_authority = authority;
  }
  return places;
}

std::optional<std::string> sandbox_places_unfit(const SandboxPlaces& places) {
  if (auto unfit = home_unfit(places.home)) return unfit;
  if (auto unfit = runtime_unfit(places.runtime)) return unfit;
  if (auto unfit = bus_unfit("session", places.session_bus)) return unfit;
  if (auto unfit = bus_unfit("accessibility", places.accessibility_bus)) return unfit;
  for (const auto& bind : kUserBinds) {
    if (auto unfit = bind_unfit(base_of(places, bind.base) / bind.name)) return unfit;
  }
  if (places.x_authority) return bind_unfit(*places.x_authority);
  return std::nullopt;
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

std::optional<std::string> bus_unfit(const char* bus, const char* bus_address) {
  if (bus_address == nullptr) return std::nullopt;
  const std::string_view address(bus_address);
  constexpr std::string_view kPath = "path=";
  const auto at = address.find(kPath);
  if (!address.starts_with("unix:") || at == std::string_view::npos) return std::nullopt;
  std::string_view socket = address.substr(at + kPath.size());
  socket = socket.substr(0, socket.find(','));
  std::filesystem::path folder = std::filesystem::path(socket).parent_path();
  if (folder.empty()) folder = ".";
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return std::nullopt;
  return "the sandbox's D-Bus proxy cannot bind the " + std::string(bus) + " bus's folder " +
         folder.string() + ": " + core::last_os_error_text();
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

std::expected<void, std::string> SandboxProbe::result() {
  if (unfit_) return std::unexpected(*unfit_);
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
