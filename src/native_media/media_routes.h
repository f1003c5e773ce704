#pragma once
// The URL paths of the "velmo-media" scheme and the cache files they name. Shared by the scheme
// server and the playback element, so both reach exactly the same files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::native_media {

inline constexpr std::uint64_t kMaxRangeAnswer = 4194304;   // 4 MiB
inline constexpr std::uint64_t kMaxWholeAnswer = 67108864;  // 64 MiB
inline constexpr std::uint32_t kMinRouteEdge = 64;
inline constexpr std::uint32_t kMaxRouteEdge = 8192;

// thumbs/KEY.jpg, proxy/KEY.mp4, image/KEY-EDGE.jpg|png (one leading "/" allowed, no query);
// none for every other path.
std::optional<std::filesystem::path> resolve_media_route(const std::filesystem::path& root,
                                                         std::string_view url_path);

// From the file's extension: mp4, jpg, png, else "application/octet-stream".
std::string_view media_content_type(const std::filesystem::path& file);

// The path of a URI without scheme, authority, query or fragment; "/" when empty.
std::string_view media_uri_path(std::string_view uri);

// An optional "+" then digits, no overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace velmo::native_media
