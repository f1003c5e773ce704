#pragma once

#include <array>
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

// The found value as a fragment of a reader message: `string "abc"`, "integer `-1`",
// "unsigned integer `5`", "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe_json_type(const Json& value);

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

// What a repeated key does. A reader of an outside record (a file, a peer's answer, a child's
// line) reads with `keep` and takes its members through read_record (below), so that only the
// record's own keys may not repeat: `refuse` would also refuse a repeat inside a member the record
// ignores. There is no default, so that every reader says which it is.
enum class DuplicateKeys : std::uint8_t {
  refuse,  // "duplicate field `k`" in any object
  keep,    // every member stays, in order; the record's reader decides which keys may not repeat
};

// Reads exactly one JSON text. Refuses duplicate keys in any object (unless kept), anything after
// the value ("trailing characters"), invalid UTF-8, a byte order mark, and nesting deeper than
// JSON_MAX_DEPTH.
std::expected<Json, JsonReadError> parse_json_strict(std::string_view text,
                                                     DuplicateKeys duplicates);

// A record's member names, each written once. The same list decides which keys may not repeat
// and finds the members: read_record answers them in the list's order, so no key is written a
// second time for the lookup.
template <std::size_t N>
using RecordKeys = std::array<std::string_view, N>;

// The members of a record in the order of its keys; nullptr where a key is absent.
template <std::size_t N>
using RecordMembers = std::array<const Json*, N>;

// Fills `found` (as long as `keys`) with the listed members of an object read with
// DuplicateKeys::keep; the first listed key it holds twice, if any. Other members are not looked
// into.
std::optional<std::string_view> find_record_members(const Json& object,
                                                    std::span<const std::string_view> keys,
                                                    std::span<const Json*> found);

// The listed members of `object`, an object read with DuplicateKeys::keep. A listed key that
// occurs twice refuses the record ("duplicate field `k`"); members not listed are ignored, and a
// repeat among them or inside them does not count. Anything but an object is refused too
// ("invalid type: <found>, expected a map").
template <std::size_t N>
std::expected<RecordMembers<N>, std::string> read_record(const Json& object,
                                                         const RecordKeys<N>& keys) {
  if (!object.is_object()) {
    return std::unexpected("invalid type: " + describe_json_type(object) + ", expected a map");
  }
  RecordMembers<N> found{};
  if (auto twice = find_record_members(object, keys, found)) {
    return std::unexpected("duplicate field `" + std::string(*twice) + "`");
  }
  return found;
}

// The record from its object form (read_record), or from its array form, which holds every
// member in the order of the keys.
template <std::size_t N>
std::expected<RecordMembers<N>, std::string> read_record_or_array(const Json& value,
                                                                  const RecordKeys<N>& keys) {
  if (!value.is_array()) return read_record(value, keys);
  if (value.size() != N) {
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                           std::to_string(N) + " elements");
  }
  RecordMembers<N> found{};
  for (std::size_t i = 0; i < N; ++i) found[i] = &value[i];
  return found;
}

// The members of an array form that may end early: its elements in the order of the keys, the
// members after them absent. Elements beyond N are the caller's to refuse.
template <std::size_t N>
RecordMembers<N> leading_members(const Json& array) {
  RecordMembers<N> found{};
  for (std::size_t i = 0; i < N && i < array.size(); ++i) found[i] = &array[i];
  return found;
}

// The text as one JSON value, for readers that take nlohmann's SAX events as they come instead
// of a built value (a large array kept straight into a buffer, say). The same text rules as
// parse_json_strict: no byte order mark, nothing after the value (a NUL byte included). The event
// parse keeps its nesting on the heap; depth and repeats are the reader's to judge. False at the
// first refusal.
template <class Sax>
bool read_json_events(std::string_view text, Sax& sax) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return false;
  return Json::sax_parse(text.begin(), text.end(), &sax);
}

// Feeds a value already read to a reader of nlohmann's SAX interface, event by event as its text
// would; false at the reader's first refusal.
template <class Sax>
bool replay_json(const Json& value, Sax& sax) {
  switch (value.type()) {
    case Json::value_t::object: {
      if (!sax.start_object(value.size())) return false;
      for (auto it = value.begin(); it != value.end(); ++it) {
        std::string key = it.key();
        if (!sax.key(key) || !replay_json(it.value(), sax)) return false;
      }
      return sax.end_object();
    }
    case Json::value_t::array:
      if (!sax.start_array(value.size())) return false;
      for (const Json& item : value) {
        if (!replay_json(item, sax)) return false;
      }
      return sax.end_array();
    case Json::value_t::string: {
      std::string text = value.get<std::string>();
      return sax.string(text);
    }
    case Json::value_t::boolean:
      return sax.boolean(value.get<bool>());
    case Json::value_t::number_integer:
      return sax.number_integer(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return sax.number_unsigned(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return sax.number_float(value.get<double>(), {});
    case Json::value_t::binary: {
      Json::binary_t bytes = value.get_binary();
      return sax.binary(bytes);
    }
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return sax.null();
}

// Compact form (no spaces); UTF-8 is written as is, invalid UTF-8 in strings becomes U+FFFD.
std::string write_json(const Json& value);

}  // namespace velmo::core
