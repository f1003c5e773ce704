#pragma once
// Handing a page's link to the system opener, for web and mail addresses only.

#include <expected>
#include <string>
#include <string_view>

#include "ipc/app.h"

namespace velmo::shell {

// True when the URL may be handed to the system opener: after trimming Unicode white space and
// lower-casing ASCII letters, it begins with "https://", "http://" or "mailto:".
bool is_web_or_mail_url(std::string_view url);

// Opens the trimmed URL; "blocked non-web url scheme: <url>" for any other scheme, else the
// opener's failure.
std::expected<void, std::string> open_web_or_mail_url(ipc::App& app, std::string_view url);

}  // namespace velmo::shell
