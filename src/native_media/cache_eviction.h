#pragma once
// The one eviction of the caches: whole entries go, least recently written first, until what is
// left fits a limit. The media cache evicts a media key's files together, the remote image cache
// one file at a time.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace velmo::native_media {

struct EvictionCandidate {
  std::filesystem::file_time_type written;  // the last write of its newest file
  std::uint64_t bytes = 0;
  // Deletes it; true when its bytes no longer count.
  std::function<bool()> remove;
};

// The last-write time of a file as listed.
std::filesystem::file_time_type written_time(const struct stat& status);

// Removes candidates, oldest first (those written at the same time in their order), while `total`
// is above `limit`; `total` counts what is left, what is no candidate included. How many went.
std::uint64_t evict_oldest_first(std::vector<EvictionCandidate> candidates, std::uint64_t& total,
                                 std::uint64_t limit);

}  // namespace velmo::native_media
