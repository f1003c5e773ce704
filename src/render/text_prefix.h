#pragma once
// Cutting texts for messages by characters (Unicode scalar values), never inside one.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo::render {

// The first `count` characters of UTF-8 text (all of it when shorter). Continuation bytes never
// start a character, so the cut always falls on a boundary.
inline std::string first_characters(std::string_view utf8, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      if (seen == count) return std::string(utf8.substr(0, i));
      ++seen;
    }
  }
  return std::string(utf8);
}

}  // namespace velmo::render
