#pragma once
// The "velmo-media" URI scheme: read-only access to three folders of the media cache, with byte
// ranges, fixed cross-origin headers and hard size limits.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/scheme.h"

namespace velmo::ipc {
class App;
}

namespace velmo::native_media {

// The outcome of a Range header against a file of `length` bytes.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
enum class RangeOutcome : std::uint8_t { range, unsatisfiable, ignored };
struct ParsedRange {
  RangeOutcome outcome = RangeOutcome::ignored;
  ByteRange range;
};
// Only the first range of "bytes=…" is looked at; a range answer is capped at 4 MiB.
ParsedRange parse_media_range(std::string_view value, std::uint64_t length);

// Status with the five common headers and an empty body.
host::SchemeResponse media_scheme_response(std::uint16_t status);
host::SchemeResponse media_scheme_internal_error();

// One request against the cache under `root`: OPTIONS, GET and HEAD of the routed files.
host::SchemeResponse serve_media_scheme(const std::filesystem::path& root, std::string_view method,
                                        std::string_view path, const host::Headers& headers);

// The URL path under which the server serves a cache file (thumbs/…, proxy/…, image/…).
std::optional<std::string> cache_url_path(const std::filesystem::path& root,
                                          const std::filesystem::path& file);

// The host calls this off its main thread; it answers through the responder exactly once.
void handle_media_scheme_request(ipc::App& app, host::SchemeRequest request,
                                 std::unique_ptr<host::SchemeResponder> responder);

}  // namespace velmo::native_media
