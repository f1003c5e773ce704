#pragma once
// The host's plug-ins the shell serves, one source each: each plug-in's rows of the command kit
// (ErrorForm::host), which serve_plugin_command finds by name. A command the plug-in has no row
// for answers "Command <command> not found".

#include <span>

#include "ipc/command.h"

namespace velmo::shell {

// "version", "name", "identifier", "host_version", "supports_multiple_windows".
extern const std::span<const ipc::CommandSpec> APP_COMMANDS;

// "get_current": the link that started this run or the last one a later start handed over.
extern const std::span<const ipc::CommandSpec> DEEP_LINK_COMMANDS;

// "listen", "unlisten", "emit", "emit_to".
extern const std::span<const ipc::CommandSpec> EVENT_COMMANDS;

// "exit" with a code, "restart".
extern const std::span<const ipc::CommandSpec> PROCESS_COMMANDS;

// config::kUpdaterCommands, over the UpdaterState the app manages, on the blocking pool.
extern const std::span<const ipc::CommandSpec> UPDATER_COMMANDS;

// "create_webview_window": a second window on a page of the embedded front end.
extern const std::span<const ipc::CommandSpec> WEBVIEW_COMMANDS;

// The title bar's window controls, on the window the call names ("label") or the caller's own.
extern const std::span<const ipc::CommandSpec> WINDOW_COMMANDS;

}  // namespace velmo::shell
