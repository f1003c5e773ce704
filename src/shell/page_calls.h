#pragma once
// Every call of the page passes the access check first: the program's own commands go to the
// dispatcher, granted host commands ("plugin:<plug-in>|<command>") to the host's own handlers.

#include "config/acl.h"
#include "host/invocation.h"
#include "ipc/app.h"

namespace velmo::shell {

// False only for an own command whose name is not in the table (the host answers "not found").
bool handle_page_call(ipc::App& app, const config::AccessTables& access,
                      host::Invocation& invocation);

// Runs a granted host command on the plug-in that serves it and answers it.
void serve_host_command(ipc::App& app, std::string_view plugin, std::string_view command,
                        host::Invocation& invocation);

}  // namespace velmo::shell
