#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::url {

// The percent-encode sets, each a superset of the one before (component aside).
enum class EncodeSet : std::uint8_t {
  c0_control,     // C0 controls and everything above U+007E
  fragment,       // + space " < > `
  query,          // c0_control + space " # < >
  special_query,  // query + '
  path,           // query + ? ^ ` { }
  userinfo,       // path + / : ; = @ [ \ ] |
  component,      // userinfo + $ % & + ,
};

// Appends `input` to `out`, percent-encoding the bytes in `set`. Non-ASCII text is encoded byte by
// byte; each maximal invalid UTF-8 subpart becomes U+FFFD (%EF%BF%BD), as text from a
// UTF-16 source would.
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set);

// Length of the valid UTF-8 sequence starting at `s[0]` (1 to 4), or 0 when the bytes starting
// there are not a valid sequence; `*skip` then receives the length of the maximal invalid subpart.
std::size_t utf8_sequence_length(std::string_view s, std::size_t* skip);

// Appends the percent-decoding of `input` (a "%" not followed by two hex digits stays as it is).
void percent_decode_append(std::string& out, std::string_view input);

inline constexpr char kUpperHex[] = "0123456789ABCDEF";

inline void append_percent_byte(std::string& out, unsigned char b) {
  const char enc[3] = {'%', kUpperHex[b >> 4], kUpperHex[b & 0xF]};
  out.append(enc, 3);
}

}  // namespace velmo::url
