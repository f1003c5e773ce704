// The system's media-type table: every entry is a lower-case extension without blanks and a
// "type/subtype" of tokens; the table written back one line per entry reads back equal, and a
// later line never changes the type an extension already has.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.h"
#include "files/media_types.h"
#include "fuzz_check.h"

namespace {

using velmo::files::MediaTypeTable;
using velmo::files::parse_media_types;
using velmo::fuzz::check;

bool has_blank(const std::string& text) {
  return text.find_first_of(" \t\r\n\v\f#") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const MediaTypeTable table = parse_media_types(text);

  std::string written;
  for (const auto& [extension, type] : table) {
    check(!extension.empty() && !has_blank(extension), "an extension is one word", extension);
    check(velmo::core::ascii_lowercase(extension) == extension, "extensions are lower case",
          extension);
    check(type.find('/') != std::string::npos && !has_blank(type), "a type is type/subtype", type);
    written += type + " " + extension + "\n";
  }
  check(parse_media_types(written) == table, "the table written back reads back equal", written);

  if (!table.empty()) {
    const std::string& first = table.begin()->first;
    check(parse_media_types(text + "\nlater/type " + first) == table,
          "the first type of an extension stays", first);
  }
  return 0;
}
