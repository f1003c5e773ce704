#pragma once
// The command dispatcher: matches the name, takes the arguments and runs the body at once or as a
// task.

#include "host/invocation.h"
#include "ipc/command.h"

namespace velmo::shell {

// True when the name is a command: the invocation has then been taken and will be answered once.
// False leaves the invocation untouched for the host's "not found" answer.
bool invoke_handler(ipc::App& app, host::Invocation& invocation);

}  // namespace velmo::shell
