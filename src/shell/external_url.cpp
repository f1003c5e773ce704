#include "shell/external_url.h"

#include "core/text.h"

namespace velmo::shell {

bool is_web_or_mail_url(std::string_view url) {
  const std::string copy = core::ascii_lowercase(core::trim_white_space(url));
  const std::string_view view = copy;
  return view.starts_with("https://") || view.starts_with("http://") || view.starts_with("mailto:");
}

std::expected<void, std::string> open_web_or_mail_url(ipc::App& app, std::string_view url) {
  if (!is_web_or_mail_url(url)) {
    return std::unexpected("blocked non-web url scheme: " + std::string(url));
  }
  // Open exactly the text that was checked, so leading blanks cannot hide another scheme.
  const std::string checked(core::trim_white_space(url));
  return app.opener().open_url(checked);
}

}  // namespace velmo::shell
