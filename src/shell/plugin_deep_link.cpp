#include "shell/plugins.h"

#include <string>
#include <vector>

#include "ipc/host_call.h"
#include "shell/launch.h"

namespace velmo::shell {

void serve_deep_link_command(ipc::App& app, std::string_view command,
                             host::Invocation& invocation) {
  if (command != "get_current") return ipc::reply_not_found(invocation, command);
  // Null when no link started a run.
  auto launch = app.state<Launch>();
  const std::vector<std::string> link =
      launch ? launch->current_link() : std::vector<std::string>{};
  ipc::reply(invocation, link.empty() ? core::Json(nullptr) : core::Json(link));
}

}  // namespace velmo::shell
