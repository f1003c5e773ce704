#include "shell/page_calls.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>

#include "config/acl.h"
#include "config/app_context.h"
#include "config/asset_scheme.h"
#include "config/version.h"
#include "ipc/events.h"
#include "ipc/host_call.h"
#include "shell/invoke_handler.h"
#include "shell/launch.h"
#include "shell/plugins.h"
#include "updater/commands.h"

namespace velmo::shell {

using ipc::HostArgs;
using ipc::HostResult;
using ipc::reply;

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

template <class T>
HostResult to_json(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(r.error());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(*r);
  }
}

std::expected<void, std::string> toggle_maximize(host::Window& w) {
  auto maximized = w.is_maximized();
  if (!maximized) return std::unexpected(maximized.error());
  return *maximized ? w.unmaximize() : w.maximize();
}

// {"value": {"status"?: "none"|"normal"|"indeterminate"|"paused"|"error", "progress"?: 0-100}}
std::expected<host::ProgressBar, std::string> progress_bar_of(const host::Invocation& invocation) {
  const HostArgs args(invocation, "set_progress_bar");
  const Json* value = args.find("value");
  if (!value) return std::unexpected(args.missing("value"));
  if (!value->is_object()) return std::unexpected(args.invalid("value", "expected an object"));
  host::ProgressBar bar;
  using Status = host::ProgressBar::Status;
  if (auto it = value->find("status"); it != value->end() && !it->is_null()) {
    static const std::array<std::pair<std::string_view, Status>, 5> names = {{
        {"none", Status::none},
        {"normal", Status::normal},
        {"indeterminate", Status::indeterminate},
        {"paused", Status::paused},
        {"error", Status::error},
    }};
    for (auto [name, status] : names) {
      if (it->is_string() && it->get<std::string>() == name) bar.status = status;
    }
    if (!bar.status) return std::unexpected(args.invalid("value", "unknown status"));
  }
  if (auto it = value->find("progress"); it != value->end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
      return std::unexpected(args.invalid("value", "expected u64 progress"));
    }
    bar.progress = std::min<std::uint64_t>(it->get<std::uint64_t>(), 100);
  }
  return bar;
}

// create_webview_window's {"options": {"label", "url"?, "title"?, "width"?, "height"?,
// "minWidth"?, "minHeight"?, "center"?, "decorations"?, "visible"?}}; other keys are ignored.
// The page is one of the embedded front end: a second window never shows another site.
std::expected<host::WindowSpec, std::string> webview_window_spec(
    const host::Invocation& invocation) {
  const HostArgs args(invocation, "create_webview_window");
  const Json* options = args.find("options");
  if (!options) return std::unexpected(args.missing("options"));
  if (!options->is_object()) return std::unexpected(args.invalid("options", "expected an object"));
  auto bad = [&](std::string_view reason) {
    return std::unexpected(args.invalid("options", reason));
  };
  host::WindowSpec spec;
  spec.url = std::string(config::kStartPage);
  spec.title = std::string(config::kProductName);
  auto label = options->find("label");
  if (label == options->end() || !label->is_string() || label->get<std::string>().empty())
    return bad("expected a label");
  spec.label = label->get<std::string>();
  // A label follows the host's one rule for names, as event names do.
  if (!ipc::is_legal_event_name(spec.label)) {
    return bad("a label holds only letters, digits, `-`, `/`, `:` and `_`");
  }
  for (auto& [key, value] : options->items()) {
    if (value.is_null() || key == "label") continue;
    if (key == "url" || key == "title") {
      if (!value.is_string()) return bad("expected a text " + key);
      std::string text = value.get<std::string>();
      if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return bad(key + " holds a control character");
      (key == "url" ? spec.url : spec.title) = std::move(text);
    } else if (key == "width" || key == "height" || key == "minWidth" || key == "minHeight") {
      if (!value.is_number() || !(value.get<double>() >= 0) || value.get<double>() > 1e5)
        return bad("expected a size in pixels for " + key);
      const double pixels = value.get<double>();
      (key == "width"      ? spec.width
       : key == "height"   ? spec.height
       : key == "minWidth" ? spec.min_width
                           : spec.min_height) = pixels;
    } else if (key == "center" || key == "decorations" || key == "visible") {
      if (!value.is_boolean()) return bad("expected true or false for " + key);
      (key == "center"        ? spec.center
       : key == "decorations" ? spec.decorations
                              : spec.visible) = value.get<bool>();
    }
  }
  // A page of the front end by its path or by its whole address; nothing of another origin.
  const std::string own = std::string(host::kAppOrigin) + "/";
  if (spec.url.starts_with(own)) spec.url.erase(0, own.size());
  const auto scheme_end = spec.url.find(':');
  const auto path_end = spec.url.find_first_of("/?#");
  if ((scheme_end != std::string::npos && scheme_end < path_end) || spec.url.starts_with("//"))
    return bad("the window opens pages of the program's own front end only");
  return spec;
}

// Ids of the page's event subscriptions: delivery itself goes to every page through the
// bridge, so the host only hands ids out.
std::atomic<std::uint64_t> g_next_listener_id{1};

HostResult serve_event_command(ipc::App& app, std::string_view command,
                               const host::Invocation& invocation) {
  const HostArgs args(invocation, command);
  const Json* event = args.find("event");
  if (!event) return std::unexpected(args.missing("event"));
  if (!event->is_string() || !ipc::is_legal_event_name(event->get<std::string>())) {
    return std::unexpected(
        args.invalid("event",
                     "Event name must include only alphanumeric characters, `-`, "
                     "`/`, `:` and `_`."));
  }
  const std::string name = event->get<std::string>();
  if (command == "listen") return Json(g_next_listener_id.fetch_add(1));
  if (command == "unlisten") {
    const Json* id = args.find("eventId");
    if (!id) return std::unexpected(args.missing("eventId"));
    if (!id->is_number_integer() || id->get<std::int64_t>() < 0)
      return std::unexpected(args.invalid("eventId", "expected u32"));
    return Json(nullptr);
  }
  const Json* payload = args.find("payload");
  host::EventTarget target = host::EventTarget::all();
  if (command == "emit_to") {
    const Json* to = args.find("target");
    if (!to) return std::unexpected(args.missing("target"));
    if (to->is_string()) {
      target = host::EventTarget::window(to->get<std::string>());
    } else if (to->is_object() && to->contains("label") && (*to)["label"].is_string()) {
      target = host::EventTarget::window((*to)["label"].get<std::string>());
    } else {
      return std::unexpected(args.invalid("target", "expected a label"));
    }
  }
  if (auto sent = app.events().emit(name, target, payload ? *payload : Json(nullptr)); !sent) {
    return std::unexpected(std::string("the event could not be sent"));
  }
  return Json(nullptr);
}

// A window command, given the window it names and the call (for its arguments).
using WindowCommand = std::function<HostResult(host::Window&, const host::Invocation&)>;

// A window command that takes no arguments beyond the window.
template <class Run>
WindowCommand on_window(Run run) {
  return [run](host::Window& w, const host::Invocation&) -> HostResult { return to_json(run(w)); };
}

const WindowCommand* window_command(std::string_view name) {
  static const std::array<std::pair<std::string_view, WindowCommand>, 15> table = {{
      {"show", on_window([](host::Window& w) { return w.show(); })},
      {"hide", on_window([](host::Window& w) { return w.hide(); })},
      {"minimize", on_window([](host::Window& w) { return w.minimize(); })},
      {"unminimize", on_window([](host::Window& w) { return w.unminimize(); })},
      {"maximize", on_window([](host::Window& w) { return w.maximize(); })},
      {"unmaximize", on_window([](host::Window& w) { return w.unmaximize(); })},
      {"toggle_maximize", on_window(&toggle_maximize)},
      {"internal_toggle_maximize", on_window(&toggle_maximize)},
      {"is_maximized", on_window([](host::Window& w) { return w.is_maximized(); })},
      {"is_minimized", on_window([](host::Window& w) { return w.is_minimized(); })},
      {"is_visible", on_window([](host::Window& w) { return w.is_visible(); })},
      {"start_dragging", on_window([](host::Window& w) { return w.start_dragging(); })},
      {"close", on_window([](host::Window& w) { return w.request_close(); })},
      {"set_progress_bar",
       [](host::Window& w, const host::Invocation& invocation) -> HostResult {
         auto bar = progress_bar_of(invocation);
         if (!bar) return std::unexpected(bar.error());
         return to_json(w.set_progress_bar(*bar));
       }},
      {"theme", on_window([](host::Window& w) -> std::expected<std::string, std::string> {
         auto theme = w.theme();
         if (!theme) return std::unexpected(theme.error());
         return *theme == host::Theme::dark ? "dark" : "light";
       })},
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
  if (plugin == "updater") return updater::serve_updater_command(app, command, invocation);
  if (plugin == "process") return serve_process_command(app, command, invocation);
  if (plugin == "window") {
    const WindowCommand* run = window_command(command);
    if (!run) return reply(invocation, std::unexpected(not_found));
    auto window = app.window(target_label(invocation));
    if (!window) return reply(invocation, std::unexpected(std::string("window not found")));
    return reply(invocation, (*run)(*window, invocation));
  }
  if (plugin == "webview" && command == "create_webview_window") {
    auto spec = webview_window_spec(invocation);
    if (!spec) return reply(invocation, std::unexpected(spec.error()));
    host::WindowRegistry* windows = app.ports().windows;
    if (!windows) return reply(invocation, std::unexpected(std::string("no windows here")));
    return reply(invocation, to_json(windows->open_window(*spec)));
  }
  if (plugin == "event" &&
      (command == "listen" || command == "unlisten" || command == "emit" || command == "emit_to")) {
    return reply(invocation, serve_event_command(app, command, invocation));
  }
  // The shell is its own web-view host, so the host's version is the program's.
  if (plugin == "app" && command == "host_version") {
    return reply(invocation, Json(std::string(config::kProgramVersion)));
  }
  if (plugin == "app" && command == "supports_multiple_windows")
    return reply(invocation, Json(true));
  if (plugin == "app" && command == "version") {
    return reply(invocation, Json(std::string(config::kProgramVersion)));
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

bool handle_page_call(ipc::App& app, const config::AccessTables& access,
                      host::Invocation& invocation) {
  const config::AccessRequest request{invocation.name, invocation.window_label,
                                      invocation.webview_label,
                                      config::is_local_page_url(invocation.page_url)};
  const config::AccessDecision decision = config::decide_access(access, request);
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
