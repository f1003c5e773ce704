#pragma once
// The host's plug-ins the shell serves itself, one source each. Every function answers its
// granted "plugin:<plug-in>|<command>" call exactly once, "Command <command> not found" for a
// command the plug-in does not have.

#include <string_view>

#include "host/invocation.h"
#include "ipc/app.h"

namespace velmo::shell {

// "exit" with a code, "restart".
void serve_process_command(ipc::App& app, std::string_view command, host::Invocation& invocation);

}  // namespace velmo::shell
