#include "shell/commands.h"

#include "core/text.h"
#include "ipc/events.h"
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

// True when the URL may be handed to the system opener: after trimming Unicode white space and
// lower-casing ASCII letters, it begins with "https://", "http://" or "mailto:".
bool is_web_or_mail_url(std::string_view url) {
  const std::string copy = core::ascii_lowercase(core::trim_white_space(url));
  const std::string_view view = copy;
  return view.starts_with("https://") || view.starts_with("http://") || view.starts_with("mailto:");
}

ipc::Outcome open_external(ipc::Call& call) {
  const std::string& url = call.args().text(key::url);
  if (!is_web_or_mail_url(url)) return ipc::fail("blocked non-web url scheme: " + url);
  // Open exactly the text that was checked, so leading blanks cannot hide another scheme.
  const std::string checked(core::trim_white_space(url));
  if (auto opened = call.app().opener().open_url(checked); !opened) {
    return ipc::fail(opened.error());
  }
  return ipc::ok();
}

namespace a = ipc::arg;

constexpr ipc::ArgSpec kNotify[] = {a::text(key::title), a::text(key::body)};
constexpr ipc::ArgSpec kOpenExternal[] = {a::text(key::url)};

// The short words of the runs and error forms stay inside the rows.
consteval std::array<ipc::CommandSpec, kOwnCommandCount> shell_rows() {
  using enum ipc::Runs;
  using enum ipc::ErrorForm;
  return std::to_array<ipc::CommandSpec>({
      // name, arguments, runs, owner, error form, body
      {"notify", kNotify, at_once, 1, none, &notify},
      {"app_ready", {}, at_once, 1, none, &app_ready},
      {"hide_main_window", {}, at_once, 1, none, &hide_main_window},
      {"open_external", kOpenExternal, at_once, 1, text, &open_external},
  });
}

}  // namespace

constinit const std::array<ipc::CommandSpec, kOwnCommandCount> COMMANDS = shell_rows();

}  // namespace velmo::shell
