#include "shell/plugins.h"

#include <algorithm>
#include <any>
#include <array>

#include "config/app_context.h"
#include "config/asset_scheme.h"
#include "ipc/events.h"
#include "ipc/host_call.h"

namespace velmo::shell {

namespace webview_plugin {

namespace {

using core::Json;

namespace key {
constexpr ipc::Key options{"options"};
}  // namespace key

// create_webview_window's {"options": {"label", "url"?, "title"?, "width"?, "height"?,
// "minWidth"?, "minHeight"?, "center"?, "decorations"?, "visible"?}}; other keys are ignored.
// The page is one of the embedded front end: a second window never shows another site.
std::expected<std::any, std::string> read_window_spec(const Json& options_value) {
  const Json* options = &options_value;
  if (!options->is_object()) return std::unexpected(std::string("expected an object"));
  auto bad = [](std::string_view reason) { return std::unexpected(std::string(reason)); };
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

ipc::Outcome create_webview_window(ipc::Call& call) {
  host::WindowRegistry* windows = call.app().ports().windows;
  if (!windows) return ipc::fail(std::string("no windows here"));
  return ipc::port_outcome(
      windows->open_window(call.args().record<host::WindowSpec>(key::options)));
}

constexpr ipc::ArgSpec kCreate[] = {
    ipc::arg::record(key::options, "WindowSpec", &read_window_spec)};

consteval auto webview_rows() {
  using enum ipc::Runs;
  using enum ipc::ErrorForm;
  return std::to_array<ipc::CommandSpec>({
      // name, arguments, runs, error form, body
      {"create_webview_window", kCreate, at_once, host, &create_webview_window},
  });
}

constexpr auto kRows = webview_rows();

}  // namespace

}  // namespace webview_plugin

constinit const std::span<const ipc::CommandSpec> WEBVIEW_COMMANDS = webview_plugin::kRows;

}  // namespace velmo::shell
