#include "shell/plugins.h"

#include "config/app_context.h"
#include "config/version.h"
#include "ipc/host_call.h"

namespace velmo::shell {

void serve_app_command(ipc::App&, std::string_view command, host::Invocation& invocation) {
  using core::Json;
  // The shell is its own web-view host, so the host's version is the program's.
  if (command == "host_version" || command == "version") {
    return ipc::reply(invocation, Json(std::string(config::kProgramVersion)));
  }
  if (command == "supports_multiple_windows") return ipc::reply(invocation, Json(true));
  if (command == "name") return ipc::reply(invocation, Json(std::string(config::kProductName)));
  if (command == "identifier") {
    return ipc::reply(invocation, Json(std::string(config::kIdentifier)));
  }
  ipc::reply_not_found(invocation, command);
}

}  // namespace velmo::shell
