#pragma once
// The buses' addresses as WebKit's D-Bus proxies take them: finding the accessibility bus's,
// checking that the proxy's own sandbox can bind each socket's folder, and handing WebKit the
// addresses checked.

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

#include "host/gtk/web_sandbox.h"

namespace velmo::host::gtk {

// The accessibility bus's address as WebKit finds it: AT_SPI_BUS_ADDRESS, else what the session
// bus answers for org.a11y.Bus, else the X root window's AT_SPI_BUS; none where none has one.
std::optional<std::string> accessibility_bus_address();

// What `bus` answers to org.a11y.Bus.GetAddress; none where it has no answer (no launcher, an
// error, an empty address, or none in time).
std::optional<std::string> accessibility_bus_answered(GDBusConnection* bus);

// WebKit's D-Bus proxy runs in a bubblewrap sandbox of its own, which binds the folder of each
// bus's socket (the address's first "path=", up to a ",") as written; where that folder does not
// exist, is reached through a link, or is named by a relative path (taken beneath the working
// folder), the proxy may not start, and WebKit ends the program. Why, when that is so; `bus`
// names the bus. An abstract address, an empty path, a socket that is gone from a folder that is
// there and no address at all start.
std::optional<std::string> bus_unfit(const char* bus, const std::optional<std::string>& address);

// The bus's address with the path of its socket resolved, where a link is on the way: WebKit's
// D-Bus proxy binds the socket's folder as the address writes it, and bubblewrap cannot bind
// onto a path through a link. None where the path is as it stands, is no absolute one, or does
// not resolve.
std::optional<std::string> resolved_bus_address(std::string_view bus_address);

// Hands WebKit the buses' addresses of `places` that resolved_bus_address() rewrites, and the
// accessibility bus's address that was not in the environment, through the variables WebKit
// reads (DBUS_SESSION_BUS_ADDRESS, AT_SPI_BUS_ADDRESS), so that it takes the address checked;
// `places` then holds what was handed over. One the program found itself is among
// web_sandbox_variables(). Main thread, before GTK starts.
void hand_over_bus_addresses(SandboxPlaces& places);

}  // namespace velmo::host::gtk
