#pragma once
// A small flat cache of remote images: one opaque file per URL (scheme, host and path), named
// by two FNV-1a hashes, trimmed to its size limit oldest first every 64th store.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command_error.h"
#include "url/url.h"

namespace velmo::backend {
struct HostAllowList;
}
namespace velmo::core {
class Runtime;
}

namespace velmo::native_media {

inline constexpr std::string_view kRemoteImageCacheFolder = "media-cache";
inline constexpr std::uint64_t kRemoteImageCacheItemLimit = 33554432;
inline constexpr std::uint64_t kRemoteImageCacheTrimTarget = 1073741824;
inline constexpr std::uint32_t kStoresBetweenTrims = 64;

// Trimmed, ASCII lower-cased, begins with "image/"; absent or blank is no.
bool is_image_content_type(std::optional<std::string_view> content_type);

// scheme "://" host path; no port, user, query or fragment.
std::string remote_image_cache_key(const url::Url& url);

// Two FNV-1a 64 hashes in 32 hex digits, then ".img".
std::string remote_image_cache_file_name(std::string_view key);

// The whole file, a regular one in its folder with no link followed (at its name or the
// folder's) and at most kRemoteImageCacheItemLimit bytes; std::nullopt otherwise.
std::optional<std::vector<std::uint8_t>> read_remote_image_cache_file(
    const std::filesystem::path& path);

// Counts a successful store; true for the 64th, 128th, … of the process.
bool count_remote_image_cache_store();

// Deletes ".img" files (regular files with valid UTF-8 names), oldest last-write time first,
// while their total is above `target`; relative to the folder opened with no link followed.
void trim_remote_image_cache(const std::filesystem::path& folder,
                             std::uint64_t target = kRemoteImageCacheTrimTarget);

// The image at the URL: the cached file when it holds bytes, else the image fetched (an image
// type, at most kRemoteImageCacheItemLimit bytes) and stored, every 64th store trimming the folder
// on the blocking pool of `runtime`. Errors: the URL policy's, io "no cache directory", the
// fetch's.
std::expected<std::vector<std::uint8_t>, ipc::CommandError> cached_remote_image(
    core::Runtime& runtime, const backend::HostAllowList& allow,
    const std::optional<std::filesystem::path>& cache_dir, const std::string& url);

}  // namespace velmo::native_media
