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
// A member of the window's record, its name in messages and where its value goes.
template <class T>
struct Field {
  const Json* member;
  std::string_view name;
  T* out;
};

std::expected<std::any, std::string> read_window_spec(const Json& options) {
  if (!options.is_object()) return std::unexpected(std::string("expected an object"));
  auto bad = [](std::string_view reason) { return std::unexpected(std::string(reason)); };
  auto members = core::read_record(options, kWindowKeys);
  if (!members) return std::unexpected(std::move(members.error()));
  const auto [label, url, title, width, height, min_width, min_height, center, decorations,
              visible] = *members;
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
  // A member given as null counts as absent.
  const auto given = [](const Json* member) { return member != nullptr && !member->is_null(); };
  const Field<std::string> texts[] = {{url, "url", &spec.url}, {title, "title", &spec.title}};
  for (const auto& [member, name, out] : texts) {
    if (!given(member)) continue;
    if (!member->is_string()) return bad("expected a text " + std::string(name));
    std::string text = member->get<std::string>();
    if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      return bad(std::string(name) + " holds a control character");
    *out = std::move(text);
  }
  const Field<double> sizes[] = {{width, "width", &spec.width},
                                 {height, "height", &spec.height},
                                 {min_width, "minWidth", &spec.min_width},
                                 {min_height, "minHeight", &spec.min_height}};
  for (const auto& [member, name, out] : sizes) {
    if (!given(member)) continue;
    if (!member->is_number() || !(member->get<double>() >= 0) || member->get<double>() > 1e5)
      return bad("expected a size in pixels for " + std::string(name));
    *out = member->get<double>();
  }
  const Field<bool> flags[] = {{center, "center", &spec.center},
                               {decorations, "decorations", &spec.decorations},
                               {visible, "visible", &spec.visible}};
  for (const auto& [member, name, out] : flags) {
    if (!given(member)) continue;
    if (!member->is_boolean()) return bad("expected true or false for " + std::string(name));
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
