/*
 * Routes a page's call by the verdict of config::decide_access. A refusal is answered here, a host
 * command goes through serve_host_command to the rows of its plug-in, and an own command goes on
 * to invoke_handler. The first two count as handled even when the answer is an error.
 */
#include "shell/page_calls.h"

#include <array>
#include <utility>

#include "config/acl.h"
#include "ipc/host_call.h"
#include "shell/invoke_handler.h"
#include "shell/plugins.h"

namespace velmo::shell {

namespace {

// The plug-ins with commands served here; every other known plug-in has none.
constexpr auto kPluginRows =
    std::to_array<std::pair<std::string_view, const std::span<const ipc::CommandSpec>*>>({
        {"app", &APP_COMMANDS},
        {"deep-link", &DEEP_LINK_COMMANDS},
        {"event", &EVENT_COMMANDS},
        {"process", &PROCESS_COMMANDS},
        {"updater", &UPDATER_COMMANDS},
        {"webview", &WEBVIEW_COMMANDS},
        {"window", &WINDOW_COMMANDS},
    });

}  // namespace

void serve_host_command(ipc::App& app, std::string_view plugin, std::string_view command,
                        host::Invocation& invocation) {
  // Two different failures: an unknown plug-in is rejected by name here, while a known one without
  // rows in kPluginRows falls through the loop to the "not found" reply for the command.
  if (!config::is_known_plugin(plugin)) {
    return ipc::reject(invocation, "plugin " + std::string(plugin) + " not found");
  }
  for (const auto& [name, rows] : kPluginRows) {
    if (name == plugin) return ipc::serve_plugin_command(app, *rows, command, invocation);
  }
  ipc::reply_not_found(invocation, command);
}

bool handle_page_call(ipc::App& app, const config::AccessTables& access,
                      host::Invocation& invocation) {
  const config::AccessRequest request{invocation.name, invocation.window_label,
                                      invocation.webview_label,
                                      config::is_local_page_url(invocation.page_url)};
  // The decision comes before any dispatch, so a refused call reaches neither table.
  const config::AccessDecision decision = config::decide_access(access, request);
  switch (decision.kind) {
    case config::AccessDecision::Kind::refused:
      ipc::reject(invocation, decision.refusal);
      return true;
    case config::AccessDecision::Kind::host_command:
      serve_host_command(app, decision.plugin, decision.name, invocation);
      return true;
    case config::AccessDecision::Kind::own_command:
      break;
  }
  return invoke_handler(app, invocation);
}

}  // namespace velmo::shell
