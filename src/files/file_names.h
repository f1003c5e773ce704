#pragma once
// File names that come from the page: the percent-encoded name header, one safe file name from
// any proposal, and the lower-cased extension used by the type checks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"

namespace velmo::files {

// The raw bodies' file name travels in this header.
inline constexpr std::string_view kFileNameHeader = "x-velmo-file-name";

// Percent-decodes the value of "x-velmo-file-name" ("+" stays "+"). A malformed escape or a
// result that is not UTF-8 gives core::kFallbackName; an empty value gives empty text.
std::string decode_file_name_header(std::string_view value);

// True when every byte is visible ASCII (0x20-0x7E) or a tab: what the name header may hold.
bool is_header_text(std::string_view value);

// One file name from any proposal (possibly a path, with "/" or "\" separators): never empty,
// no separators or reserved characters, at most 181 characters and 200 bytes of UTF-8.
std::string clean_file_name(std::string_view proposed);

// The extension after the last "." of the file name (not a leading one), ASCII-lower-cased; none
// without one or when it is not UTF-8. A name ending in "." has the empty extension.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

}  // namespace velmo::files
