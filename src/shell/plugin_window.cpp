#include "shell/plugins.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "ipc/host_call.h"

namespace velmo::shell {

namespace {

using core::Json;
using ipc::HostResult;
using ipc::to_host_result;

std::expected<void, std::string> toggle_maximize(host::Window& w) {
  auto maximized = w.is_maximized();
  if (!maximized) return std::unexpected(maximized.error());
  return *maximized ? w.unmaximize() : w.maximize();
}

// {"value": {"status"?: "none"|"normal"|"indeterminate"|"paused"|"error", "progress"?: 0-100}}
std::expected<host::ProgressBar, std::string> progress_bar_of(const host::Invocation& invocation) {
  const ipc::HostArgs args(invocation, "set_progress_bar");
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

// A window command, given the window it names and the call (for its arguments).
using WindowCommand = std::function<HostResult(host::Window&, const host::Invocation&)>;

// A window command that takes no arguments beyond the window.
template <class Run>
WindowCommand on_window(Run run) {
  return [run](host::Window& w, const host::Invocation&) -> HostResult {
    return to_host_result(run(w));
  };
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
         return to_host_result(w.set_progress_bar(*bar));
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

void serve_window_command(ipc::App& app, std::string_view command, host::Invocation& invocation) {
  const WindowCommand* run = window_command(command);
  if (!run) return ipc::reply_not_found(invocation, command);
  auto window = app.window(target_label(invocation));
  if (!window) return ipc::reply(invocation, std::unexpected(std::string("window not found")));
  ipc::reply(invocation, (*run)(*window, invocation));
}

}  // namespace velmo::shell
