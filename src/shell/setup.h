#pragma once
// The one-time set-up step, run by the host on the main thread when its event loop starts.

#include <expected>
#include <string>
#include <vector>

#include "host/desktop.h"
#include "ipc/app.h"

namespace velmo::shell {

std::expected<void, std::string> setup_app(ipc::App& app);

// The tray menu, in display order.
std::vector<host::TrayMenuEntry> tray_menu();

}  // namespace velmo::shell
