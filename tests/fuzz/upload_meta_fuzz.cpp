// Upload descriptions: the header value (percent-encoded JSON), its JSON text, and the legacy
// object with "bytes", read from its text as it streams and from a value tree. Whatever is
// accepted holds the three required texts as the JSON gives them, and written again as an
// object, as the seven-element array, as a header value or as a legacy object it reads back
// equal; no accepted JSON text holds a NUL or nests deeper than any reader goes; where a strict
// reader takes the text, the streaming legacy reader and the tree reader agree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.h"
#include "fuzz_check.h"
#include "host/invocation.h"
#include "upload/upload_bytes.h"

namespace {

using velmo::core::Json;
using velmo::core::write_json;
using velmo::fuzz::check;
using namespace velmo::upload;

auto fields(const UploadBytesMeta& m) {
  return std::tie(m.api_base, m.bearer, m.api_key, m.file_name, m.content_type, m.max_bytes,
                  m.upload_id);
}

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json as_object(const UploadBytesMeta& m) {
  return Json{{"apiBase", m.api_base},           {"bearer", or_null(m.bearer)},
              {"apiKey", or_null(m.api_key)},    {"fileName", m.file_name},
              {"contentType", m.content_type},   {"maxBytes", or_null(m.max_bytes)},
              {"uploadId", or_null(m.upload_id)}};
}

Json as_array(const UploadBytesMeta& m) {
  const Json object = as_object(m);
  Json out = Json::array();
  for (std::string_view key : kUploadMetaKeys) out.push_back(object[std::string(key)]);
  return out;
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
      out.push_back(c);
    } else {
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

// The deepest nesting of a JSON text, strings skipped.
std::size_t depth_of(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

void check_accepted_text(std::string_view text) {
  check(text.find('\0') == std::string_view::npos, "no accepted text holds a NUL", text);
  check(depth_of(text) <= velmo::core::JSON_MAX_DEPTH, "no accepted text nests too deep", text);
}

void check_required(const UploadBytesMeta& m, std::string_view text) {
  const auto json = velmo::core::parse_json_strict(text, velmo::core::DuplicateKeys::refuse);
  if (!json) return;  // e.g. a key outside the list given twice
  if (json->is_object()) {
    check((*json)["apiBase"] == m.api_base && (*json)["fileName"] == m.file_name &&
              (*json)["contentType"] == m.content_type,
          "the required texts are those given", text);
  } else {
    check(json->is_array() && (*json)[0] == m.api_base && (*json)[3] == m.file_name &&
              (*json)[4] == m.content_type,
          "the required texts are those given", text);
  }
}

void check_reads_back(const UploadBytesMeta& m) {
  for (const Json& form : {as_object(m), as_array(m)}) {
    const std::string text = write_json(form);
    const auto again = parse_upload_meta(text);
    check(again && fields(*again) == fields(m), "the description reads back equal", text);
    const std::string header = percent_encoded(text);
    const auto from_header = read_upload_meta_header(&header);
    check(from_header && fields(*from_header) == fields(m), "the header reads back equal", header);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (const auto from_header = read_upload_meta_header(&text)) check_reads_back(*from_header);
  if (const auto meta = parse_upload_meta(text)) {
    check_accepted_text(text);
    check_required(*meta, text);
    check_reads_back(*meta);
  }

  const auto streamed = upload_bytes_body(velmo::host::JsonText{text, nullptr});
  if (streamed) check_accepted_text(text);
  const auto json = velmo::core::parse_json_strict(text, velmo::core::DuplicateKeys::refuse);
  if (!json) return 0;
  const auto body = upload_bytes_body(*json);
  check(body.has_value() == streamed.has_value(), "both legacy readers give one verdict", text);
  if (body) {
    check(fields(body->meta) == fields(streamed->meta) &&
              std::ranges::equal(body->bytes.bytes, streamed->bytes.bytes),
          "both legacy readers read the same", text);
  }
  if (!body) {
    check(body.error() == kBadLegacyBody, "a legacy refusal says so", body.error());
    return 0;
  }
  check_required(body->meta, text);
  check_reads_back(body->meta);
  Json legacy = as_object(body->meta);
  Json bytes = Json::array();
  for (std::uint8_t b : body->bytes.bytes) bytes.push_back(b);
  legacy["bytes"] = bytes;
  const auto again = upload_bytes_body(legacy);
  check(again && fields(again->meta) == fields(body->meta), "the legacy object reads back equal",
        write_json(legacy));
  check(std::ranges::equal(again->bytes.bytes, body->bytes.bytes), "the bytes read back equal");
  return 0;
}
