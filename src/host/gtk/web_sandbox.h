#pragma once
// WebKit's bubblewrap sandbox around the web process, which decodes remote images, video and
// audio. Where bubblewrap cannot run (no unprivileged user namespaces) WebKit could not start the
// web process at all, so the host asks bubblewrap first and goes without the sandbox then.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/process.h"

namespace velmo::host::gtk {

// The program WebKit runs its web process through.
inline constexpr const char* kBubblewrapProgram = "/usr/bin/bwrap";

// One bubblewrap run of a trivial command in the namespaces WebKit asks for. Started early, so
// that it runs beside GTK's start; the result is taken before the web context is made.
class SandboxProbe {
 public:
  // Bubblewrap is not run when `runtime_folder` cannot hold the sandbox's D-Bus proxy sockets
  // or the proxy could not start on `bus_address` (the session bus's; null: none).
  static SandboxProbe start(const std::filesystem::path& program,
                            const std::filesystem::path& runtime_folder, const char* bus_address);

  // Waits for the run: nothing when bubblewrap worked, else why not (one line).
  std::expected<void, std::string> result();

 private:
  std::filesystem::path program_;
  std::expected<core::ChildProcess, std::string> child_ = std::unexpected(std::string());
  std::optional<std::string> unfit_;
};

// Why the sandbox, though bubblewrap runs, does not contain the web process, if it does not: for
// root bubblewrap makes no user namespace, so the web process keeps root's capabilities.
std::optional<std::string> sandbox_cannot_contain();

// WebKit binds the sockets of its D-Bus proxies ("webkitgtk/a11y-proxy-XXXXXX") in the runtime
// folder; a folder whose path leaves no room for them in a socket address stops every sandboxed
// web process from starting. Why, when that is so.
std::optional<std::string> proxy_sockets_unfit(const std::filesystem::path& runtime_folder);

// WebKit's D-Bus proxy runs in a bubblewrap sandbox of its own, which binds the folder of the
// session bus's socket (the address's first "path=", up to a ","); where that folder does not
// exist the proxy cannot start, and WebKit ends the program. Why, when that is so. An abstract
// address, a socket that is gone from a folder that is there and no address at all start.
std::optional<std::string> session_bus_unfit(const char* bus_address);

// WebKit lets the sandboxed web process write the folder that holds GStreamer's registry: by
// default the user's whole cache folder. Unless the user named a registry, it moves into
// `folder`, which holds nothing else. Main thread, before the first web process starts.
void place_media_registry(const std::filesystem::path& folder);

// The variables place_media_registry set. Programs this one starts for the user must not inherit
// them: a registry the web process may write must not reach an unconfined program.
std::span<const std::string> web_sandbox_variables();

}  // namespace velmo::host::gtk
