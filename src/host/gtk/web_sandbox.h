#pragma once
// WebKit's bubblewrap sandbox around the web process, which decodes remote images, video and
// audio. Where bubblewrap cannot run (no unprivileged user namespaces) WebKit could not start the
// web process at all, so the host asks bubblewrap first and goes without the sandbox then.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/process.h"

namespace velmo::host::gtk {

// The program WebKit runs its web process through.
inline constexpr const char* kBubblewrapProgram = "/usr/bin/bwrap";

// The places outside the program's own folders that the web process's sandbox binds, as WebKit
// finds them: its base folders (GLib's answers), the home, /tmp, the X display and the buses'
// addresses.
struct SandboxPlaces {
  // HOME as set; none where it is unset.
  std::optional<std::string> home;
  std::filesystem::path config, data, cache, runtime;
  // Where WebKit looks for the sound server's sockets of every user.
  std::filesystem::path tmp = "/tmp";
  // The real user id, which WebKit writes into a name there.
  uid_t uid = 0;
  // The local X display's number, where DISPLAY names one (":0" and ":0.0" give "0").
  std::optional<std::string> x_display;
  // WAYLAND_DISPLAY, where it is set.
  std::optional<std::string> wayland_display;
  // The buses' addresses as WebKit takes them; none: no proxy for that bus.
  std::optional<std::string> session_bus, accessibility_bus;
  // XAUTHORITY, where it is set.
  std::optional<std::filesystem::path> x_authority;

  // This process's, through GLib; after the base folders are settled. The accessibility bus's
  // address is found as WebKit finds it: AT_SPI_BUS_ADDRESS, else what the session bus answers
  // for org.a11y.Bus, else the X root window's AT_SPI_BUS.
  static SandboxPlaces of_this_process();
};

// Why WebKit's sandbox cannot start the web process with these places, if it cannot: WebKit (or
// bubblewrap for it) ends the whole program when a place it binds is unfit. Every place is
// checked, in one list; what is checked is named in the README's sandbox section.
struct PlacesUnfit {
  std::string why;
  // The unfit place is another user's file. The sandbox is not given up for what another user
  // made: the start ends instead. The user's own unfit places let the web process run without it.
  bool another_users = false;
};
std::optional<PlacesUnfit> sandbox_places_unfit(const SandboxPlaces& places);

// The bus's address with the path of its socket resolved, where a link is on the way: WebKit's
// D-Bus proxy binds the socket's folder as the address writes it, and bubblewrap cannot bind
// onto a path through a link. None where the path is as it stands, or does not resolve.
std::optional<std::string> resolved_bus_address(std::string_view bus_address);

// Hands WebKit the buses' addresses of `places` that resolved_bus_address() rewrites, and the
// accessibility bus's address that was not in the environment, through the variables WebKit
// reads (DBUS_SESSION_BUS_ADDRESS, AT_SPI_BUS_ADDRESS), so that it takes the address checked;
// `places` then holds what was handed over. Main thread, before GTK starts.
void hand_over_bus_addresses(SandboxPlaces& places);

// One bubblewrap run of a trivial command in the namespaces WebKit asks for. Started early, so
// that it runs beside GTK's start; the result is taken before the web context is made.
class SandboxProbe {
 public:
  // Bubblewrap is not run when one of `places` is unfit (sandbox_places_unfit).
  static SandboxProbe start(const std::filesystem::path& program, const SandboxPlaces& places);

  // Why the start cannot go on (one line): an unfit place the sandbox binds is another user's.
  std::optional<std::string> refused() const;

  // Waits for the run: nothing when bubblewrap worked, else why not (one line).
  std::expected<void, std::string> result();

 private:
  std::filesystem::path program_;
  std::expected<core::ChildProcess, std::string> child_ = std::unexpected(std::string());
  std::optional<PlacesUnfit> unfit_;
};

// The program's own folders that WebKit binds into the sandbox or writes for the web view, each
// made a real folder of this user, what else held its name replaced; none where that failed,
// and WebKit is then not handed it.
struct WebViewFolders {
  // The web view's data tree (with "mediakeys/v1", which the sandbox binds read-write) and cache
  // tree, both or none; no link is left inside either. None: the web view keeps nothing.
  std::optional<std::filesystem::path> data, cache;
};

// Makes the web view's folders beneath the program's own state and cache folders. Main thread,
// before the web context is made.
WebViewFolders prepare_web_view_folders(const std::optional<std::filesystem::path>& state,
                                        const std::optional<std::filesystem::path>& cache);

// Whether `path` is a folder the sandbox may be handed (webkit_web_context_add_path_to_sandbox):
// it exists as a folder of this user's, reached as it stands. Why not, when it is not.
std::optional<std::string> sandbox_path_unfit(const std::filesystem::path& path);

// Why the sandbox, though bubblewrap runs, does not contain the web process, if it does not: for
// root bubblewrap makes no user namespace, so the web process keeps root's capabilities.
std::optional<std::string> sandbox_cannot_contain();

// WebKit binds the sockets of its D-Bus proxies ("webkitgtk/a11y-proxy-XXXXXX") in the runtime
// folder; a folder whose path leaves no room for them in a socket address stops every sandboxed
// web process from starting. Why, when that is so.
std::optional<std::string> proxy_sockets_unfit(const std::filesystem::path& runtime_folder);

// WebKit's D-Bus proxy runs in a bubblewrap sandbox of its own, which binds the folder of each
// bus's socket (the address's first "path=", up to a ",") as written; where that folder does not
// exist, or is reached through a link, the proxy cannot start, and WebKit ends the program. Why,
// when that is so; `bus` names the bus. An abstract address, a socket that is gone from a folder
// that is there and no address at all start.
std::optional<std::string> bus_unfit(const char* bus, const std::optional<std::string>& address);

// WebKit lets the sandboxed web process write the folder that holds GStreamer's registry: by
// default the user's whole cache folder. Unless the user named a registry, it moves into
// `folder`, which holds nothing else; where that folder cannot be made a real one of this user's,
// no registry is named, since WebKit would bind what is not there. Main thread, before the first
// web process starts.
void place_media_registry(const std::filesystem::path& folder);

// The variables place_media_registry set. Programs this one starts for the user must not inherit
// them: a registry the web process may write must not reach an unconfined program.
std::span<const std::string> web_sandbox_variables();

}  // namespace velmo::host::gtk
