#include "shell/invoke_handler.h"

#include <memory>

#include "backend/streams.h"
#include "shell/command_table.h"
#include "shell/launch.h"
#include "shell/window_commands.h"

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

ipc::Outcome notify(ipc::Call& call) {
  const auto& args = call.args();
  // A notification that is refused or never appears is not the page's concern.
  (void)call.app().notifier().notify(args.text("title"), args.text("body"));
  return ipc::ok();
}

ipc::Outcome app_ready(ipc::Call& call) {
  show_main_window_if_hidden(call.app());
  // The first start's files wait for a page that listens.
  page_is_ready(call.app());
  return ipc::ok();
}

ipc::Outcome cancel_api_stream(ipc::Call& call) {
  const auto& args = call.args();
  backend::cancel_stream(args.state<backend::StreamCancels>("state"), args.text("streamId"));
  return ipc::ok();
}

}  // namespace velmo::shell
