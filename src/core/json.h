#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmo::core {

// Key order is part of many answers, so every value keeps insertion order.
using Json = nlohmann::ordered_json;

struct JsonReadError {
  std::string message;
  // 1-based line. The column counts the bytes of that line read up to and including the
  // faulty one; it is 0 only when the text ends right after a line break.
  std::size_t line = 0;
  std::size_t column = 0;
};

// "<message> at line L column C".
std::string to_string(const JsonReadError& error);

// Nesting deeper than this is refused, so that recursive consumers (the writer among them)
// cannot run out of stack on hostile input.
inline constexpr std::size_t JSON_MAX_DEPTH = 127;

enum class DuplicateKeys : std::uint8_t {
  refuse,  // "duplicate field `k`"
  keep,    // every member stays, in order; the record's reader decides which keys may not repeat
};

// Reads exactly one JSON text. Refuses duplicate keys in any object (unless kept), anything after
// the value ("trailing characters"), invalid UTF-8, a byte order mark, and nesting deeper than
// JSON_MAX_DEPTH.
std::expected<Json, JsonReadError> parse_json_strict(
    std::string_view text, DuplicateKeys duplicates = DuplicateKeys::refuse);

// The first of `keys` that an object read with DuplicateKeys::keep holds more than once.
std::optional<std::string_view> repeated_key(const Json& object,
                                             std::span<const std::string_view> keys);

// Compact form (no spaces); UTF-8 is written as is, invalid UTF-8 in strings becomes U+FFFD.
std::string write_json(const Json& value);

// The found value as a fragment of a reader message: `string "abc"`, "integer `-1`",
// "unsigned integer `5`", "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe_json_type(const Json& value);

}  // namespace velmo::core
