#pragma once
// What a page's encodeURIComponent makes of a text, for tests of percent-encoded headers.

#include <cctype>
#include <string>
#include <string_view>

namespace velmo::testing {

inline std::string encode_uri_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace velmo::testing
