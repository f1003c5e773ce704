// Strict JSON: a value read from text and written again reads back as the same value, and writing
// is a fixed point. Any text as a string value writes as JSON the strict reader takes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/text.h"
#include "fuzz_check.h"

namespace {

using velmo::core::Json;
using velmo::core::parse_json_strict;
using velmo::core::write_json;
using velmo::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = parse_json_strict(text, velmo::core::DuplicateKeys::refuse)) {
    const std::string written = write_json(*value);
    auto again = parse_json_strict(written, velmo::core::DuplicateKeys::refuse);
    check(again.has_value(), "written value reads back",
          written + "\n" + (again ? std::string() : to_string(again.error())));
    check(*again == *value, "read back value is equal", written);
    check(write_json(*again) == written, "writing is a fixed point", written);
  } else {
    check(!value.error().message.empty(), "a refusal has a message");
  }

  // The text as one string: invalid UTF-8 is written as U+FFFD, so the output always reads back.
  const std::string written = write_json(Json(std::string(text)));
  auto string = parse_json_strict(written, velmo::core::DuplicateKeys::refuse);
  check(string.has_value() && string->is_string(), "a written string reads back", written);
  if (velmo::core::is_valid_utf8(text)) {
    check(string->get<std::string>() == text, "a valid UTF-8 string is kept", written);
  }
  return 0;
}
