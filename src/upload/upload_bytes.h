#pragma once
// Bytes the page holds, uploaded through the common flow: the raw form (the body is the bytes,
// the description a percent-encoded JSON header) and the older JSON form with a byte array.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/api_origins.h"
#include "backend/api_request.h"
#include "core/json.h"
#include "host/invocation.h"
#include "upload/upload_request.h"
#include "upload/upload_state.h"

namespace velmo::upload {

inline constexpr std::string_view kUploadMetaHeader = "x-velmo-upload";
inline constexpr std::uint64_t kBytesUploadLimit = 10485760;  // 10 MiB
inline constexpr std::string_view kNeedsMetaHeader =
    "invalid_argument: upload_bytes needs x-velmo-upload";
inline constexpr std::string_view kBadMetaHeader = "invalid_argument: x-velmo-upload is not valid";
inline constexpr std::string_view kBadLegacyBody =
    "invalid_argument: upload_bytes arguments are not valid";

// Declared order is the order of the seven-element array form.
inline constexpr std::array<std::string_view, 7> kUploadMetaKeys = {
    "apiBase", "bearer", "apiKey", "fileName", "contentType", "maxBytes", "uploadId"};

struct UploadBytesMeta {
  std::string api_base;
  std::optional<std::string> bearer;
  std::optional<std::string> api_key;
  std::string file_name;
  std::string content_type;
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::string> upload_id;
};

// One JSON text: an object with the three required keys (optional ones may be null, other keys
// are ignored, a listed key twice is refused) or an array of exactly seven elements in the
// declared order. Surrounding JSON white space is allowed, nothing else.
std::optional<UploadBytesMeta> parse_upload_meta(std::string_view json_text);

// The header value as it arrives: visible ASCII only, then percent-decoded and parsed.
std::expected<UploadBytesMeta, std::string> read_upload_meta_header(
    const std::string* header_value);

struct UploadBytesBody {
  UploadBytesMeta meta;
  BytesSource bytes;
};

// The raw body with its header, or the legacy JSON object with "bytes": its text as the page
// wrote it, read with a streaming reader, or a value the host already read. Of a byte array
// longer than 10 MiB only the first 10 MiB + 1 bytes are kept, enough to refuse it.
std::expected<UploadBytesBody, std::string> upload_bytes_body(const host::Payload& payload);

// maxBytes can only lower 10 MiB.
std::uint64_t bytes_upload_limit(std::optional<std::uint64_t> max_bytes);
// "Choose an image smaller than <m> MB" for whole MiB limits of at least 1 MiB, else "<m> bytes".
std::string image_size_message(std::uint64_t limit);

// Reads the body, refuses an empty upload or one over its limit, and starts the common flow.
std::expected<backend::ApiResponse, std::string> upload_raw_bytes(const host::Payload& payload,
                                                                  backend::ApiOrigins& origins,
                                                                  UploadState& uploads);

}  // namespace velmo::upload
