#include "shell/plugins.h"

#include <cstdint>

#include "ipc/host_call.h"

namespace velmo::shell {

void serve_process_command(ipc::App& app, std::string_view command, host::Invocation& invocation) {
  using core::Json;
  if (command == "exit") {
    const ipc::HostArgs args(invocation, command);
    const Json* code = args.find("code");
    if (!code) return ipc::reply(invocation, std::unexpected(args.missing("code")));
    if (!code->is_number_integer() || code->get<std::int64_t>() < INT32_MIN ||
        code->get<std::int64_t>() > INT32_MAX) {
      return ipc::reply(invocation, std::unexpected(args.invalid("code", "expected an integer")));
    }
    app.process().exit(code->get<int>());
    return ipc::reply(invocation, Json(nullptr));
  }
  if (command == "restart") {
    app.process().restart();
    return ipc::reply(invocation, Json(nullptr));
  }
  ipc::reply_not_found(invocation, command);
}

}  // namespace velmo::shell
