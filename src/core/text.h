#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::core {

// The Unicode White_Space property (25 code points).
bool is_white_space(char32_t c);

// Strips White_Space at both ends. The input may be any bytes: an invalid UTF-8 sequence ends
// the trim on that side, so only well-formed white space is removed.
std::string_view trim_white_space(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD (the substitution practice
// browsers and the Unicode standard recommend).
std::string utf8_lossy(std::string_view bytes);

// UTF-16 code units of the text; invalid parts count as U+FFFD, as utf8_lossy decodes them.
std::size_t utf16_length(std::string_view utf8);

// The first `count` characters (Unicode scalar values) of UTF-8 text, all of it when shorter;
// the cut never falls inside a character.
std::string first_characters(std::string_view utf8, std::size_t count);

// The file name used whenever a proposal gives nothing usable.
inline constexpr std::string_view kFallbackName = "velmo";

// The last normal component of a path text: trailing separators and "." components do not count,
// and a final ".." means there is none. On Linux only "/" separates, unless `backslash_separates`.
std::optional<std::string_view> last_normal_component(std::string_view path,
                                                      bool backslash_separates = false);

// The text without the "/" characters at its end.
std::string_view trim_trailing_slashes(std::string_view text);

std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);

// Standard Base64 (RFC 4648) with padding, of any bytes.
std::string base64_encode(std::string_view bytes);
// Only the canonical form base64_encode writes: padding as required, no other byte, unused bits
// zero; anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmo::core
