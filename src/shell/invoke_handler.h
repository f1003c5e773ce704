#pragma once
// The command dispatcher: matches the name, takes the arguments and runs the body at once or as a
// task. Three bodies that run at once live here.

#include "host/invocation.h"
#include "ipc/command.h"

namespace velmo::shell {

// True when the name is a command: the invocation has then been taken and will be answered once.
// False leaves the invocation untouched for the host's "not found" answer.
bool invoke_handler(ipc::App& app, host::Invocation& invocation);

ipc::Outcome notify(ipc::Call& call);
ipc::Outcome app_ready(ipc::Call& call);
// Marks the stream id cancelled and wakes the stream running under it.
ipc::Outcome cancel_api_stream(ipc::Call& call);

}  // namespace velmo::shell
