#pragma once
// The host's plug-ins the shell serves itself, one source each. Every function answers its
// granted "plugin:<plug-in>|<command>" call exactly once, "Command <command> not found" for a
// command the plug-in does not have.

#include <string_view>

#include "host/invocation.h"
#include "ipc/app.h"

namespace velmo::shell {

// "version", "name", "identifier", "host_version", "supports_multiple_windows".
void serve_app_command(ipc::App& app, std::string_view command, host::Invocation& invocation);

// "get_current": the link that started this run or the last one a later start handed over.
void serve_deep_link_command(ipc::App& app, std::string_view command, host::Invocation& invocation);

// "listen", "unlisten", "emit", "emit_to".
void serve_event_command(ipc::App& app, std::string_view command, host::Invocation& invocation);

// "exit" with a code, "restart".
void serve_process_command(ipc::App& app, std::string_view command, host::Invocation& invocation);

// "create_webview_window": a second window on a page of the embedded front end.
void serve_webview_command(ipc::App& app, std::string_view command, host::Invocation& invocation);

// The title bar's window controls, on the window the call names ("label") or the caller's own.
void serve_window_command(ipc::App& app, std::string_view command, host::Invocation& invocation);

}  // namespace velmo::shell
