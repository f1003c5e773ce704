#include "host/gtk/bus_addresses.h"

#include <glib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "core/os.h"
#include "host/gtk/glib_ptr.h"

// Last: Xlib's macros (None, Success, True) would shadow names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmo::host::gtk {

namespace {

// How long the program waits for the accessibility bus's launcher to answer. One that is there
// answers at once (a D-Bus activated launcher within a second); one that never does must cost the
// start no more than this, since WebKit and GTK ask it again with waits of their own. Where the
// answer comes later it is not checked, and WebKit takes it as it did before the program asked.
constexpr int kAccessibilityAnswerMs = 2500;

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
// Only for an absolute path: a relative one would be resolved against this process's working
// folder, which is not where the proxy looks.
std::optional<std::filesystem::path> resolved_socket(const std::filesystem::path& socket) {
  char resolved[PATH_MAX];
  if (::realpath(socket.c_str(), resolved) != nullptr) return std::filesystem::path(resolved);
  if (::realpath(socket.parent_path().c_str(), resolved) == nullptr) return std::nullopt;
  return std::filesystem::path(resolved) / socket.filename();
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

std::optional<std::string> accessibility_bus_answered(GDBusConnection* bus) {
  ErrorSlot error;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kAccessibilityAnswerMs, nullptr, error.out()));
  if (!reply) return std::nullopt;
  const char* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  if (address == nullptr || *address == '\0') return std::nullopt;
  return std::string(address);
}

std::optional<std::string> accessibility_bus_address() {
  if (const char* set = g_getenv("AT_SPI_BUS_ADDRESS"); set && *set) return std::string(set);
  ErrorSlot error;
  auto bus =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (bus) {
    if (auto answered = accessibility_bus_answered(bus.get())) return answered;
  }
  return accessibility_bus_of_display();
}

std::optional<std::string> bus_unfit(const char* bus, const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  const auto span = socket_span(*address);
  if (!span) return std::nullopt;
  const std::filesystem::path socket(address->substr(span->first, span->second));
  // With no path the proxy binds its working folder and starts, and the web process has no such
  // bus; with a relative one it binds that name beneath the program's working folder, and where
  // there is none there, bubblewrap fails and WebKit ends the program.
  if (socket.empty()) return std::nullopt;
  if (!socket.is_absolute()) {
    return "the " + std::string(bus) + " bus's address (" + *address +
           ") gives its socket a relative path, which the sandbox's D-Bus proxy would take "
           "beneath the working folder";
  }
  const std::string cannot = "the sandbox's D-Bus proxy cannot bind the " + std::string(bus) +
                             " bus's folder " + socket.parent_path().string() + ": ";
  const auto resolved = resolved_socket(socket);
  if (!resolved) return cannot + core::last_os_error_text();
  if (*resolved != socket) return cannot + "a link is on its way";
  return std::nullopt;
}

std::optional<std::string> resolved_bus_address(std::string_view bus_address) {
  const auto span = socket_span(bus_address);
  if (!span) return std::nullopt;
  const std::filesystem::path socket(bus_address.substr(span->first, span->second));
  if (!socket.is_absolute()) return std::nullopt;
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
    // user finds its own. One the user set stays the user's, resolved.
    if (set == nullptr || *set == '\0') {
      set_sandbox_variable(name, **address);
    } else {
      g_setenv(name, (*address)->c_str(), TRUE);
    }
  }
}

}  // namespace velmo::host::gtk
