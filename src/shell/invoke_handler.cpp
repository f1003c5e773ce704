#include "shell/invoke_handler.h"

#include <memory>

#include "shell/command_table.h"

namespace velmo::shell {

bool invoke_handler(ipc::App& app, host::Invocation& invocation) {
  const ipc::CommandSpec* spec = find_command(invocation.name);
  if (!spec) return false;
  if (spec->runs == ipc::Runs::at_once) {
    ipc::run_command(app, *spec, std::move(invocation));
    return true;
  }
  // std::function needs a copyable closure; the invocation itself moves once, into the task.
  auto owned = std::make_shared<host::Invocation>(std::move(invocation));
  app.runtime().spawn([&app, spec, owned] { ipc::run_command(app, *spec, std::move(*owned)); });
  return true;
}

}  // namespace velmo::shell
