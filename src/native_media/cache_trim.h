#pragma once
// Keeps the media cache under its limit by deleting whole media, least recently used first,
// never one the running service holds a record for; and clears it on request.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/cache_eviction.h"
#include "core/json.h"

namespace velmo::native_media {

class MediaService;

// One counted file: its folder (kProxyFolder, kAnalysisFolder or kImageFolder) and its name.
struct CacheFile {
  std::string_view folder;
  std::string name;
  bool operator==(const CacheFile&) const = default;
};

struct CacheKeyGroup {
  std::string key;
  std::vector<CacheFile> files;
  core::WrittenTime newest;  // starts at 1970-01-01
  std::uint64_t total_bytes = 0;
};

struct MediaClearResult {
  std::uint64_t evicted_keys = 0;
  std::uint64_t remaining_bytes = 0;
};

// {"evictedKeys":…,"remainingBytes":…}
core::Json serialize_media_clear_result(const MediaClearResult& result);

// The regular files directly in proxy/, analysis/ and image/ whose names are valid UTF-8 and
// begin with a media key, grouped by that key. Sizes and times from the listing; the root and
// the folders are opened with no link followed, so a link there counts as nothing.
std::map<std::string, CacheKeyGroup> scan_media_cache(const std::filesystem::path& root);

// Deletes unprotected groups, oldest first, while the counted total is above `limit`; each file
// relative to the folder the scan listed it in, so nothing outside the cache goes.
MediaClearResult evict_media_cache(const std::filesystem::path& root, std::uint64_t limit,
                                   const std::set<std::string>& protected_keys);

// The keys of the service's records; empty when their lock is poisoned.
std::set<std::string> active_media_keys(MediaService& service);

// Down to the settings' limit, the media the service holds records for kept.
void trim_media_cache_to_limit(MediaService& service);
// The trim on the blocking pool; nobody waits for it.
void trim_media_cache_to_limit_task(std::shared_ptr<MediaService> service);
// Everything unprotected, on the blocking pool, waited for here.
MediaClearResult clear_media_cache_task(std::shared_ptr<MediaService> service);

}  // namespace velmo::native_media
