#include "host/gtk/web_sandbox.h"

#include <glib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/beneath.h"
#include "core/os.h"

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

}  // namespace

std::optional<std::string> proxy_sockets_unfit(const std::filesystem::path& runtime_folder) {
  // The longest of the names WebKit gives them.
  constexpr std::string_view kProxySocket = "/webkitgtk/a11y-proxy-XXXXXX";
  const std::size_t length = runtime_folder.native().size() + kProxySocket.size();
  if (length < sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
  return "the runtime folder " + runtime_folder.string() +
         " has too long a path for the sandbox's D-Bus proxy sockets";
}

std::optional<std::string> session_bus_unfit(const char* bus_address) {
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
  return "the sandbox's D-Bus proxy cannot bind the session bus's folder " + folder.string() +
         ": " + core::last_os_error_text();
}

SandboxProbe SandboxProbe::start(const std::filesystem::path& program,
                                 const std::filesystem::path& runtime_folder,
                                 const char* bus_address) {
  SandboxProbe probe;
  probe.program_ = program;
  if ((probe.unfit_ = proxy_sockets_unfit(runtime_folder))) return probe;
  if ((probe.unfit_ = session_bus_unfit(bus_address))) return probe;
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
  // The folder must exist before the web process starts, or the registry cannot be kept; WebKit
  // binds it read-write, so a link or anything else at its name gives way to a fresh folder.
  (void)core::open_own_folder(folder, {.make = true, .replace_other = true});
  g_setenv(kRegistry, (folder / "registry.bin").c_str(), TRUE);
  set_by_us().emplace_back(kRegistry);
}

std::span<const std::string> web_sandbox_variables() {
  return set_by_us();
}

}  // namespace velmo::host::gtk
