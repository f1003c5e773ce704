#include "native_media/cache_trim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>

#include "ipc/app.h"
#include "native_media/cache_paths.h"
#include "native_media/media_service.h"
#include "native_media/media_settings.h"

namespace velmo::native_media {

namespace fs = std::filesystem;

core::Json serialize_media_clear_result(const MediaClearResult& result) {
  return core::Json{{"evictedKeys", result.evicted_keys},
                    {"remainingBytes", result.remaining_bytes}};
}

namespace {

fs::file_time_type unix_epoch() {
  return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{});
}

fs::file_time_type file_time_of(const timespec& at) {
  return fs::file_time_type::clock::from_sys(
      std::chrono::sys_seconds{std::chrono::seconds{at.tv_sec}} +
      std::chrono::nanoseconds{at.tv_nsec});
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// Listed with readdir: std::filesystem's listing ends the program when memory runs out partway
// (libstdc++ builds each entry inside a step that may not throw), and a scan of a large cache
// must fail as any other allocation does.
std::map<std::string, CacheKeyGroup> scan_media_cache(const fs::path& root) {
  std::map<std::string, CacheKeyGroup> groups;
  for (std::string_view folder : {kProxyFolder, kAnalysisFolder, kImageFolder}) {
    const fs::path folder_path = root / folder;
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder_path.c_str()));
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name.size() < 64 || !is_media_key(name.substr(0, 64))) continue;
      // Not followed: a symbolic link is not a regular file here.
      struct stat info {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(info.st_mode)) {
        continue;
      }
      const std::string key(name.substr(0, 64));
      auto [group, fresh] = groups.try_emplace(key);
      if (fresh) {
        group->second.key = key;
        group->second.newest = unix_epoch();
      }
      group->second.paths.push_back(folder_path / name);
      group->second.newest = std::max(group->second.newest, file_time_of(info.st_mtim));
      group->second.total_bytes += static_cast<std::uint64_t>(info.st_size);
    }
  }
  return groups;
}

MediaClearResult evict_media_cache(const fs::path& root, std::uint64_t limit,
                                   const std::set<std::string>& protected_keys) {
  auto groups = scan_media_cache(root);
  MediaClearResult result;
  std::vector<const CacheKeyGroup*> candidates;
  for (const auto& [key, group] : groups) {
    result.remaining_bytes += group.total_bytes;
    if (!protected_keys.contains(key)) candidates.push_back(&group);
  }
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const CacheKeyGroup* a, const CacheKeyGroup* b) { return a->newest < b->newest; });
  for (const CacheKeyGroup* group : candidates) {
    if (result.remaining_bytes <= limit) break;
    for (const fs::path& path : group->paths) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    result.remaining_bytes -= std::min(result.remaining_bytes, group->total_bytes);
    ++result.evicted_keys;
  }
  return result;
}

std::set<std::string> active_media_keys(MediaService& service) {
  std::set<std::string> keys;
  auto assets = service.assets.lock();
  if (!assets) return keys;
  for (const auto& [key, entry] : **assets) keys.insert(key);
  return keys;
}

void trim_media_cache_to_limit(MediaService& service) {
  const std::uint64_t limit = media_settings_snapshot(service).max_cache_bytes;
  const auto keys = active_media_keys(service);
  evict_media_cache(service.root, limit, keys);
}

void trim_media_cache_to_limit_task(std::shared_ptr<MediaService> service) {
  service->app.runtime().spawn_blocking(
      [service = std::move(service)] { trim_media_cache_to_limit(*service); });
}

MediaClearResult clear_media_cache_task(std::shared_ptr<MediaService> service) {
  return service->app.runtime().run_blocking([service = std::move(service)] {
    const auto keys = active_media_keys(*service);
    return evict_media_cache(service->root, 0, keys);
  });
}

}  // namespace velmo::native_media
