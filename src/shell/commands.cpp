#include "shell/commands.h"

#include <array>

#include "ipc/events.h"
#include "shell/external_url.h"
#include "shell/launch.h"
#include "shell/window_commands.h"

namespace velmo::shell {

namespace {

namespace key {
constexpr ipc::Key title{"title"};
constexpr ipc::Key body{"body"};
constexpr ipc::Key url{"url"};
}  // namespace key

ipc::Outcome notify(ipc::Call& call) {
  const auto& args = call.args();
  // A notification that is refused or never appears is not the page's concern.
  (void)call.app().notifier().notify(args.text(key::title), args.text(key::body));
  return ipc::ok();
}

ipc::Outcome app_ready(ipc::Call& call) {
  show_main_window_if_hidden(call.app());
  // The first start's files wait for a page that listens.
  page_is_ready(call.app());
  return ipc::ok();
}

ipc::Outcome hide_main_window(ipc::Call& call) {
  if (auto window = call.app().window(ipc::kMainWindow)) (void)window->hide();
  return ipc::ok();
}

ipc::Outcome open_external(ipc::Call& call) {
  auto opened = open_web_or_mail_url(call.app(), call.args().text(key::url));
  if (!opened) return ipc::fail(std::move(opened.error()));
  return ipc::ok();
}

namespace a = ipc::arg;

constexpr ipc::ArgSpec kNotify[] = {a::text(key::title), a::text(key::body)};
constexpr ipc::ArgSpec kOpenExternal[] = {a::text(key::url)};

// The short words of the runs and error forms stay inside the rows.
consteval auto shell_rows() {
  using enum ipc::Runs;
  using enum ipc::ErrorForm;
  return std::to_array<ipc::CommandSpec>({
      // name, arguments, runs, error form, body
      {"notify", kNotify, at_once, none, &notify},
      {"app_ready", {}, at_once, none, &app_ready},
      {"hide_main_window", {}, at_once, none, &hide_main_window},
      {"open_external", kOpenExternal, at_once, text, &open_external},
  });
}

constexpr auto kRows = shell_rows();

}  // namespace

constinit const std::span<const ipc::CommandSpec> COMMANDS = kRows;

}  // namespace velmo::shell
