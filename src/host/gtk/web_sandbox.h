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

// The display GDK opened, which decides WebKit's display binds: Wayland's socket on a Wayland
// display, X's socket and authority on any other (x11).
enum class DisplayKind { unopened, x11, wayland };

// The display this process's GDK opened; after GTK is initialised.
DisplayKind opened_display_kind();

// The places outside the program's own folders that the web process's sandbox binds, as WebKit
// finds them: its base folders (GLib's answers), the home, /tmp, the display and the buses'
// addresses.
struct SandboxPlaces {
  // HOME as set; none where it is unset.
  std::optional<std::string> home;
  std::filesystem::path config, data, cache, runtime;
  // Where WebKit looks for the sound server's sockets of every user.
  std::filesystem::path tmp = "/tmp";
  // The real user id, which WebKit writes into a name there.
  uid_t uid = 0;
  // The display opened; unopened (before GTK starts) checks the binds of neither kind.
  DisplayKind display = DisplayKind::unopened;
  // The local X display's number, where DISPLAY names one (":0" and ":0.0" give "0").
  std::optional<std::string> x_display;
  // WAYLAND_DISPLAY, where it is set.
  std::optional<std::string> wayland_display;
  // The buses' addresses as WebKit takes them; none: no proxy for that bus.
  std::optional<std::string> session_bus, accessibility_bus;
  // XAUTHORITY, where it is set.
  std::optional<std::filesystem::path> x_authority;

  // This process's, through GLib, before GTK starts (the display unopened); after the base
  // folders are settled. The accessibility bus's address is found as WebKit finds it
  // (accessibility_bus_address()).
  static SandboxPlaces of_this_process();
};

// The folders WebKit joins the names of its binds to.
enum class SandboxBase { home, config, data, cache, runtime, tmp };

// Where WebKit takes part of a place from elsewhere.
enum class BindFrom {
  name,             // the base and the name as written
  uid,              // the name, then the real user id
  x_display,        // the name, then the local X display's number; none without one
  wayland_display,  // WAYLAND_DISPLAY in place of the name, where set
  x_authority,      // XAUTHORITY in place of the whole, where set
};

// One place of the user's that WebKit's launcher binds where it exists.
struct SandboxBind {
  SandboxBase base;
  std::string_view name;
  BindFrom from = BindFrom::name;
};

// The binds of one of the launcher's functions (its name), bound on every display or only on
// `display`.
struct SandboxBindGroup {
  std::string_view name;
  std::span<const SandboxBind> binds;
  std::optional<DisplayKind> display;
};

// Every place of the user's the sandbox binds, as sandbox_places_unfit() checks them.
std::span<const SandboxBindGroup> sandbox_bind_groups();

// The folder `base` is in `places`; none where WebKit would not find it as given (a home that is
// unset or relative is not the one WebKit takes).
std::optional<std::filesystem::path> sandbox_base(const SandboxPlaces& places, SandboxBase base);

// The place `bind` names for `places`; none where WebKit binds nothing for it.
std::optional<std::filesystem::path> sandbox_bind_place(const SandboxPlaces& places,
                                                        const SandboxBind& bind);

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

// One bubblewrap run of a trivial command in the namespaces WebKit asks for. Started early, so
// that it runs beside GTK's start; the result is taken before the web context is made.
class SandboxProbe {
 public:
  // Bubblewrap is not run when one of `places` is unfit (sandbox_places_unfit).
  static SandboxProbe start(const std::filesystem::path& program, const SandboxPlaces& places);

  // Checks the binds of the display opened since start() (whose places had none opened).
  void display_opened(DisplayKind display);

  // Why the start cannot go on (one line): an unfit place the sandbox binds is another user's.
  std::optional<std::string> refused() const;

  // Waits for the run: nothing when bubblewrap worked, else why not (one line).
  std::expected<void, std::string> result();

 private:
  std::filesystem::path program_;
  SandboxPlaces places_;
  std::expected<core::ChildProcess, std::string> child_ = std::unexpected(std::string());
  std::optional<PlacesUnfit> unfit_;
};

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

// Sets the variable `name` to `value` for WebKit as the program's own, not the user's.
void set_sandbox_variable(const char* name, const std::string& value);

// The variables set with set_sandbox_variable() that still hold what was set (the media registry,
// an accessibility bus's address the program found), each once; valid until the next call.
// Programs this one starts for the user must not inherit them: a registry the web process may
// write must not reach an unconfined program, and the user's programs find their own bus.
std::span<const std::string> web_sandbox_variables();

}  // namespace velmo::host::gtk
