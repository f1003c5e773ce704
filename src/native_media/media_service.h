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

#include "core/beneath.h"
#include "core/poisonable_mutex.h"
#include "core/runtime.h"
#include "core/temp_files.h"
#include "core/unique_fd.h"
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
  // Every change of an entry's record takes its number here, under the assets lock.
  MediaUpdateOrder updates{app};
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

// The cache's folders made first when they are gone, and afresh where something else holds their
// names, so that a job still works after a cache cleaner emptied the cache or another program
// put a link there.
inline constexpr core::OwnFolderOptions kMadeAfresh{.make = true, .replace_other = true};

// The cache root, opened with no link followed at its name, as core::open_own_folder() opens it
// with `options` (with kMadeAfresh, its missing parents made first). The error is the system's
// text.
std::expected<core::UniqueFd, std::string> open_cache_root(
    const std::filesystem::path& root, const core::OwnFolderOptions& options = {});
// One folder of the cache (kProxyFolder, …) beneath the root, no link followed; the root and the
// folder are both opened with `options`.
std::expected<core::UniqueFd, std::string> open_cache_folder(
    const std::filesystem::path& root, std::string_view folder,
    const core::OwnFolderOptions& options = {});

// The root and its four folders, made as kMadeAfresh makes them; false when one cannot be.
bool make_cache_folders(const std::filesystem::path& root);

// Deletes root/work with everything in it and creates it again; failures are ignored.
void reset_work_dir(const std::filesystem::path& root);

// Renames a finished partial file `part` of the folder `from` over `final_name` in the folder
// `to`; "could not store the result: <os error>".
std::expected<void, std::string> commit_part_file(int from, const std::string& part, int to,
                                                  const std::string& final_name);

// A fresh private folder of one job pass in work/ (made when gone), named after the key, for
// FFmpeg's outputs: FFmpeg writes by name and follows what it finds there, so its results are
// checked there before they take their place. It goes, with what is left in it, when the pass
// lets it go.
std::expected<core::TempFolder, std::string> job_output_folder(const std::filesystem::path& root,
                                                               const std::string& key);

// Moves FFmpeg's output `name` out of a job's private folder over `final_name` in the folder
// `to`, once it is found to be a regular file there (not a link, nor anything another program
// put in its place); "could not store the result: …".
std::expected<void, std::string> store_job_output(const core::TempFolder& outputs,
                                                  const std::string& name, int to,
                                                  const std::string& final_name);

// How the service's files are replaced: mode 0644, missing folders made, and the temporary file
// named after the target's stem, so the cache trim counts it with its key.
core::ReplaceOptions media_file_replace(const std::filesystem::path& target);

// Sets the last-write time of an open file to now, through its descriptor.
void touch_file(int fd);
// The same for the regular file `relative` beneath the cache root `root_fd`; creates nothing,
// follows no link, reports nothing.
void touch_file(int root_fd, const std::filesystem::path& relative);

}  // namespace velmo::native_media
