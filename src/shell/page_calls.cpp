#include "shell/page_calls.h"

#include <array>
#include <functional>

#include "backend/version.h"
#include "config/acl.h"
#include "config/app_context.h"
#include "shell/invoke_handler.h"
#include "shell/launch.h"

namespace velmo::shell {

namespace {

using core::Json;

// Plug-ins the host has: its own parts and the registered facilities.
constexpr std::array<std::string_view, 18> kPlugins = {
    "app",     "deep-link", "dialog",          "event",  "global-shortcut",
    "image",   "menu",      "notification",    "opener", "path",
    "process", "resources", "single-instance", "tray",   "updater",
    "webview", "window",    "window-state"};

bool known_plugin(std::string_view plugin) {
  for (auto p : kPlugins) {
    if (p == plugin) return true;
  }
  return false;
}

void reply(host::Invocation& invocation, const std::expected<Json, std::string>& outcome) {
  if (!invocation.responder) return;
  if (outcome) {
    invocation.responder->resolve(*outcome);
  } else {
    invocation.responder->reject(Json(outcome.error()));
  }
}

template <class T>
std::expected<Json, std::string> to_json(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(r.error());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(*r);
  }
}

std::expected<Json, std::string> toggle_maximize(host::Window& w) {
  auto maximized = w.is_maximized();
  if (!maximized) return std::unexpected(maximized.error());
  return to_json(*maximized ? w.unmaximize() : w.maximize());
}

using WindowCommand = std::function<std::expected<Json, std::string>(host::Window&)>;

const WindowCommand* window_command(std::string_view name) {
  static const std::array<std::pair<std::string_view, WindowCommand>, 14> table = {{
      {"show", [](host::Window& w) { return to_json(w.show()); }},
      {"hide", [](host::Window& w) { return to_json(w.hide()); }},
      {"minimize", [](host::Window& w) { return to_json(w.minimize()); }},
      {"unminimize", [](host::Window& w) { return to_json(w.unminimize()); }},
      {"maximize", [](host::Window& w) { return to_json(w.maximize()); }},
      {"unmaximize", [](host::Window& w) { return to_json(w.unmaximize()); }},
      {"toggle_maximize", &toggle_maximize},
      {"internal_toggle_maximize", &toggle_maximize},
      {"is_maximized", [](host::Window& w) { return to_json(w.is_maximized()); }},
      {"is_minimized", [](host::Window& w) { return to_json(w.is_minimized()); }},
      {"is_visible", [](host::Window& w) { return to_json(w.is_visible()); }},
      {"start_dragging", [](host::Window& w) { return to_json(w.start_dragging()); }},
      {"close", [](host::Window& w) { return to_json(w.request_close()); }},
      {"theme",
       [](host::Window& w) -> std::expected<Json, std::string> {
         auto theme = w.theme();
         if (!theme) return std::unexpected(theme.error());
         return Json(*theme == host::Theme::dark ? "dark" : "light");
       }},
  }};
  for (const auto& [key, command] : table) {
    if (key == name) return &command;
  }
  return nullptr;
}

// The window a window command names ("label"), else the caller's own.
std::string target_label(const host::Invocation& invocation) {
  if (const auto* args = std::get_if<Json>(&invocation.payload)) {
    if (args->is_object()) {
      auto it = args->find("label");
      if (it != args->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return invocation.window_label;
}

}  // namespace

void serve_host_command(ipc::App& app, std::string_view plugin, std::string_view command,
                        host::Invocation& invocation) {
  const std::string not_found = "Command " + std::string(command) + " not found";
  if (!known_plugin(plugin)) {
    return reply(invocation, std::unexpected("plugin " + std::string(plugin) + " not found"));
  }
  if (plugin == "window") {
    const WindowCommand* run = window_command(command);
    if (!run) return reply(invocation, std::unexpected(not_found));
    auto window = app.window(target_label(invocation));
    if (!window) return reply(invocation, std::unexpected(std::string("window not found")));
    return reply(invocation, (*run)(*window));
  }
  if (plugin == "app" && command == "version") {
    return reply(invocation, Json(std::string(backend::kProgramVersion)));
  }
  if (plugin == "app" && command == "name") {
    return reply(invocation, Json(std::string(config::kProductName)));
  }
  if (plugin == "app" && command == "identifier") {
    return reply(invocation, Json(std::string(config::kIdentifier)));
  }
  // The link that started this run or the last one a later start handed over; null when none.
  if (plugin == "deep-link" && command == "get_current") {
    auto launch = app.state<Launch>();
    const std::vector<std::string> link =
        launch ? launch->current_link() : std::vector<std::string>{};
    return reply(invocation, link.empty() ? Json(nullptr) : Json(link));
  }
  reply(invocation, std::unexpected(not_found));
}

bool handle_page_call(ipc::App& app, host::Invocation& invocation) {
  const config::AccessRequest request{invocation.name, invocation.window_label,
                                      invocation.webview_label,
                                      config::is_local_page_url(invocation.page_url)};
  const config::AccessDecision decision = config::decide_access(config::access_tables(), request);
  switch (decision.kind) {
    case config::AccessDecision::Kind::refused:
      reply(invocation, std::unexpected(decision.refusal));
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
