#pragma once
// Callbacks the host calls on the main thread: window and web-view events, the tray, the global
// shortcut; and the two pieces of work the set-up step starts.

#include <string>
#include <string_view>
#include <vector>

#include "host/application.h"
#include "ipc/app.h"

namespace velmo::shell {

inline constexpr std::string_view kGlobalAccelerator = "CmdOrCtrl+Shift+P";
inline constexpr int kQuitExitCode = 0;

void on_main_window_event(ipc::App& app, const host::WindowEvent& event);
void on_webview_drag_drop(ipc::App& app, const host::WebviewEvent& event);
void on_global_shortcut(ipc::App& app, const std::string& shortcut, host::ShortcutState state);
void on_tray_menu_event(ipc::App& app, const std::string& item_id);
void on_tray_icon_event(ipc::App& app, const host::TrayEvent& event);

// Runs on the blocking pool; a failure costs one line on standard error.
void register_global_shortcut(ipc::App& app);
// Shows "main" 3 s from now when it is still hidden then.
void show_main_window_fallback(ipc::App& app);

}  // namespace velmo::shell
