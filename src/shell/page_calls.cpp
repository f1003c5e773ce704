#include "shell/page_calls.h"

#include <array>
#include <utility>

#include "config/acl.h"
#include "ipc/host_call.h"
#include "shell/invoke_handler.h"
#include "shell/plugins.h"
#include "updater/commands.h"

namespace velmo::shell {

namespace {

using PluginServer = void (*)(ipc::App&, std::string_view, host::Invocation&);

// The plug-ins with commands served here; every other known plug-in has none.
constexpr std::array<std::pair<std::string_view, PluginServer>, 7> kPluginServers = {{
    {"app", &serve_app_command},
    {"deep-link", &serve_deep_link_command},
    {"event", &serve_event_command},
    {"process", &serve_process_command},
    {"updater", &updater::serve_updater_command},
    {"webview", &serve_webview_command},
    {"window", &serve_window_command},
}};

}  // namespace

void serve_host_command(ipc::App& app, std::string_view plugin, std::string_view command,
                        host::Invocation& invocation) {
  if (!config::is_known_plugin(plugin)) {
    return ipc::reply(invocation, std::unexpected("plugin " + std::string(plugin) + " not found"));
  }
  for (const auto& [name, serve] : kPluginServers) {
    if (name == plugin) return serve(app, command, invocation);
  }
  ipc::reply_not_found(invocation, command);
}

bool handle_page_call(ipc::App& app, const config::AccessTables& access,
                      host::Invocation& invocation) {
  const config::AccessRequest request{invocation.name, invocation.window_label,
                                      invocation.webview_label,
                                      config::is_local_page_url(invocation.page_url)};
  const config::AccessDecision decision = config::decide_access(access, request);
  switch (decision.kind) {
    case config::AccessDecision::Kind::refused:
      ipc::reply(invocation, std::unexpected(decision.refusal));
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
