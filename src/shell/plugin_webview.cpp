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
constexpr core::RecordKeys<10> kWindowKeys = {"label",       "url",      "title",     "width",
                                              "height",      "minWidth", "minHeight", "center",
                                              "decorations", "visible"};
// Positions in kWindowKeys.
namespace window_field {
enum : std::size_t {
  label,
  url,
  title,
  width,
  height,
  min_width,
  min_height,
  center,
  decorations,
  visible
};
}  // namespace window_field

std::expected<std::any, std::string> read_window_spec(const Json& options) {
  if (!options.is_object()) return std::unexpected(std::string("expected an object"));
  auto bad = [](std::string_view reason) { return std::unexpected(std::string(reason)); };
  auto members = core::read_record(options, kWindowKeys);
  if (!members) return std::unexpected(std::move(members.error()));
  const Json* label = (*members)[window_field::label];
  host::WindowSpec spec;
  spec.url = std::string(config::kStartPage);
  spec.title = std::string(config::kProductName);
  if (label == nullptr || !label->is_string() || label->get<std::string>().empty())
    return bad("expected a label");
  spec.label = label->get<std::string>();
  // A label follows the host's one rule for names, as event names do.
  if (!ipc::is_legal_event_name(spec.label)) {
    return bad("a label holds only letters, digits, `-`, `/`, `:` and `_`");
  }
  // Each member by its place in kWindowKeys, which also names it in messages.
  const auto given = [&](std::size_t at) -> const Json* {
    const Json* member = (*members)[at];
    return member != nullptr && !member->is_null() ? member : nullptr;
  };
  const auto key = [](std::size_t at) { return std::string(kWindowKeys[at]); };
  const std::pair<std::size_t, std::string*> texts[] = {{window_field::url, &spec.url},
                                                        {window_field::title, &spec.title}};
  for (const auto& [at, out] : texts) {
    const Json* member = given(at);
    if (member == nullptr) continue;
    if (!member->is_string()) return bad("expected a text " + key(at));
    std::string text = member->get<std::string>();
    if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      return bad(key(at) + " holds a control character");
    *out = std::move(text);
  }
  const std::pair<std::size_t, double*> sizes[] = {{window_field::width, &spec.width},
                                                   {window_field::height, &spec.height},
                                                   {window_field::min_width, &spec.min_width},
                                                   {window_field::min_height, &spec.min_height}};
  for (const auto& [at, out] : sizes) {
    const Json* member = given(at);
    if (member == nullptr) continue;
    if (!member->is_number() || !(member->get<double>() >= 0) || member->get<double>() > 1e5)
      return bad("expected a size in pixels for " + key(at));
    *out = member->get<double>();
  }
  const std::pair<std::size_t, bool*> flags[] = {{window_field::center, &spec.center},
                                                 {window_field::decorations, &spec.decorations},
                                                 {window_field::visible, &spec.visible}};
  for (const auto& [at, out] : flags) {
    const Json* member = given(at);
    if (member == nullptr) continue;
    if (!member->is_boolean()) return bad("expected true or false for " + key(at));
    *out = member->get<bool>();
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
