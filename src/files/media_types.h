#pragma once
// Media types of file name extensions, from the table the system publishes ("/etc/mime.types",
// Debian's media-types package), with a few built in for a system without it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmo::files {

inline constexpr std::string_view kSystemMediaTypes = "/etc/mime.types";

// Extension, lower case → media type.
using MediaTypeTable = std::unordered_map<std::string, std::string>;

// Lines of one media type ("type/subtype") followed by its extensions, separated by blanks or
// tabs; "#" starts a comment. An extension keeps the first type that lists it, letter case
// ignored; a line whose type is not of that form is skipped.
MediaTypeTable parse_media_types(std::string_view text);

// The table in `file`, or the built-in one when it cannot be read or lists nothing.
MediaTypeTable load_media_types(const std::filesystem::path& file);

// The media type of an extension (letter case ignored) from the system's table, read once.
std::optional<std::string_view> content_type_for_extension(std::string_view extension);

}  // namespace velmo::files
