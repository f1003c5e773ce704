#pragma once
// The one eviction of the caches: whole entries go, least recently written first, until what is
// left fits a limit. The media cache evicts a media key's files together, a flat cache folder
// one file at a time.

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace velmo::core {

// A last-write time as the file system keeps it. Seconds and nanoseconds apart, so that every
// time a file can carry compares in order; nanoseconds alone wrap some centuries from now.
struct WrittenTime {
  std::int64_t seconds = 0;  // since 1970-01-01, UTC
  std::int64_t nanoseconds = 0;
  auto operator<=>(const WrittenTime&) const = default;
};

// The last-write time of a file as listed.
WrittenTime written_time(const struct stat& status);

struct EvictionCandidate {
  WrittenTime written;  // the last write of its newest file
  std::uint64_t bytes = 0;
  // Deletes it; true when its bytes no longer count.
  std::function<bool()> remove;
};

// Removes candidates, oldest first (those written at the same time in their order), while `total`
// is above `limit`; `total` counts what is left, what is no candidate included. How many went.
std::uint64_t evict_oldest_first(std::vector<EvictionCandidate> candidates, std::uint64_t& total,
                                 std::uint64_t limit);

// A flat cache folder down to `limit`: of the regular files directly in `dir_fd` whose names
// `wanted` accepts, the oldest go while their total is above it, each unlinked relative to the
// folder. How many went; none when the folder cannot be listed.
std::uint64_t trim_folder(int dir_fd, const std::function<bool(std::string_view)>& wanted,
                          std::uint64_t limit);

}  // namespace velmo::core
