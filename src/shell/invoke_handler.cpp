/*
 * Looks the invocation's name up in the command table and moves a match on to ipc::start_command.
 */
#include "shell/invoke_handler.h"

#include "shell/command_table.h"

namespace velmo::shell {

bool invoke_handler(ipc::App& app, host::Invocation& invocation) {
  const ipc::CommandSpec* spec = find_command(invocation.name);
  if (!spec) return false;
  ipc::start_command(app, *spec, std::move(invocation));
  return true;
}

}  // namespace velmo::shell
