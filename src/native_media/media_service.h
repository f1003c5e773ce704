#pragma once
// The one media service of a run: the cache root and its folders, the settings, the table of
// media records and the permits of media jobs; and the small file operations of the cache.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/poisonable_mutex.h"
#include "core/runtime.h"
#include "core/temp_files.h"
#include "ipc/command_error.h"
#include "native_media/cache_paths.h"
#include "native_media/media_records.h"
#include "native_media/media_settings.h"

namespace velmo::ipc {
class App;
}

namespace velmo::native_media {

inline constexpr std::string_view kCacheRootName = "editor-media";
inline constexpr std::string_view kSettingsFileName = "native-media.json";

class MediaService {
 public:
  MediaService(ipc::App& app, std::filesystem::path root, std::filesystem::path settings_path,
               Settings settings);

  ipc::App& app;
  const std::filesystem::path root;
  const std::filesystem::path settings_path;
  core::PoisonableMutex<Settings> settings;
  core::PoisonableMutex<std::map<MediaKey, MediaAssetEntry>> assets;
  core::FifoSemaphore analysis_slots{2};
  core::FifoSemaphore proxy_slots{1};
  // Filled once, on first need, under its lock; later readers find it set.
  core::PoisonableMutex<std::optional<std::vector<ProxyEncoder>>> proxy_encoder;
};

// The run's service, created on first use. Errors: io "media service unavailable", "no cache
// directory", "no config directory", or cache_dir_error().
std::expected<std::shared_ptr<MediaService>, ipc::CommandError> media_service(ipc::App& app);

// io "the media cache folder could not be created"
ipc::CommandError cache_dir_error();

// Deletes root/work with everything in it and creates it again; failures are ignored.
void reset_work_dir(const std::filesystem::path& root);

// Renames a finished partial file over the final path; "could not store the result: <os error>".
std::expected<void, std::string> commit_part_file(const std::filesystem::path& part,
                                                  const std::filesystem::path& final_path);

// How the service's files are replaced: mode 0644, missing folders made, and the temporary file
// named after the target's stem, so the cache trim counts it with its key.
core::ReplaceOptions media_file_replace(const std::filesystem::path& target);

// Sets the last-write time of an existing file to now; creates nothing, reports nothing.
void touch_file(const std::filesystem::path& path);

}  // namespace velmo::native_media
