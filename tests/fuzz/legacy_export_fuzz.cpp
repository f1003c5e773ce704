// The JSON form of an export file: the streaming reader over text and the reader of a value tree
// agree; accepted input decodes to bytes, and those written again in either legacy form read back
// equal. Every refusal has a message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"
#include "files/legacy_export.h"
#include "fuzz_check.h"

namespace {

using velmo::core::Json;
using velmo::files::LegacyExport;
using velmo::files::LegacyExportReader;
using velmo::files::read_legacy_export;
using velmo::fuzz::check;

using Read = std::expected<LegacyExport, std::string>;

// finish() is called even after a failed parse, because it hands out the refusal text as well as
// the value. The check ties the two verdicts together, so callers need only look at the returned
// Read.
Read read_text(std::string_view text) {
  LegacyExportReader reader;
  const bool parsed = velmo::core::read_json_events(text, reader);
  Read read = reader.finish();
  check(parsed == read.has_value(), "the reader's verdict is the parse's verdict", text);
  return read;
}

// Two refusals are the same only if their texts match exactly, so both readers must word a refusal
// alike.
bool same(const Read& a, const Read& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return a->file_name == b->file_name && a->bytes == b->bytes;
}

// The form must be built from value. The text is compared with value first, so the second check,
// tree against text, ties the tree reader to value as well.
void check_reads_back(const LegacyExport& value, const Json& form) {
  const std::string text = velmo::core::write_json(form);
  const Read from_text = read_text(text);
  check(from_text && from_text->file_name == value.file_name && from_text->bytes == value.bytes,
        "written again, the text reads back equal", text);
  const Read from_tree = read_legacy_export(form);
  check(same(from_tree, from_text), "written again, the value tree reads back equal", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Read from_text = read_text(text);
  if (!from_text) check(!from_text.error().empty(), "a refusal has a message", text);

  const auto tree = velmo::core::parse_json_strict(text, velmo::core::DuplicateKeys::refuse);
  // Without a tree there is nothing to compare the streaming result with.
  if (!tree) return 0;
  const Read from_tree = read_legacy_export(*tree);
  check(same(from_tree, from_text), "text and value tree read the same",
        from_tree ? std::string("tree accepted") : from_tree.error());
  if (!from_tree) return 0;

  // One number per byte, so the bytes 0x00 0xff become [0,255]. Both forms below share this array:
  // the object names its fields, the pair puts the file name first.
  Json bytes = Json::array();
  for (std::uint8_t b : from_tree->bytes) bytes.push_back(b);
  Json object = Json::object();
  object["fileName"] = from_tree->file_name;
  object["bytes"] = bytes;
  check_reads_back(*from_tree, object);
  check_reads_back(*from_tree, Json::array({from_tree->file_name, bytes}));
  return 0;
}
