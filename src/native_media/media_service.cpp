#include "native_media/media_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/os.h"
#include "core/temp_files.h"
#include "core/unique_fd.h"
#include "ipc/app.h"
#include "native_media/cache_trim.h"
#include "native_media/native_media_state.h"

namespace velmo::native_media {

namespace fs = std::filesystem;
using ipc::CommandError;
using ipc::ErrorCode;

MediaService::MediaService(ipc::App& app_handle, fs::path cache_root, fs::path settings_file,
                           Settings initial)
    : app(app_handle),
      root(std::move(cache_root)),
      settings_path(std::move(settings_file)),
      settings(initial) {}

CommandError cache_dir_error() {
  return ipc::make_error(ErrorCode::io, "the media cache folder could not be created");
}

void reset_work_dir(const fs::path& root) {
  std::error_code ignored;
  fs::remove_all(root / kWorkFolder, ignored);
  fs::create_directories(root / kWorkFolder, ignored);
}

std::expected<std::shared_ptr<MediaService>, CommandError> media_service(ipc::App& app) {
  auto state = app.state<NativeMediaState>();
  auto held = state->service.lock();
  if (!held) return std::unexpected(ipc::make_error(ErrorCode::io, "media service unavailable"));
  if (**held) return **held;

  const auto& folders = app.folders();
  if (!folders.cache) return std::unexpected(ipc::make_error(ErrorCode::io, "no cache directory"));
  fs::path root = *folders.cache / kCacheRootName;
  if (!folders.config) {
    return std::unexpected(ipc::make_error(ErrorCode::io, "no config directory"));
  }
  fs::path settings_path = *folders.config / kSettingsFileName;
  for (std::string_view folder : {kProxyFolder, kAnalysisFolder, kImageFolder, kWorkFolder}) {
    std::error_code ec;
    fs::create_directories(root / folder, ec);
    if (ec) return std::unexpected(cache_dir_error());
  }
  reset_work_dir(root);
  const Settings settings = load_media_settings(settings_path);
  auto service =
      std::make_shared<MediaService>(app, std::move(root), std::move(settings_path), settings);
  trim_media_cache_to_limit_task(service);
  **held = service;
  return service;
}

std::expected<void, std::string> commit_part_file(const fs::path& part,
                                                  const fs::path& final_path) {
  if (::rename(part.c_str(), final_path.c_str()) != 0) {
    return std::unexpected("could not store the result: " + core::last_os_error_text());
  }
  return {};
}

core::ReplaceOptions media_file_replace(const fs::path& target) {
  return core::ReplaceOptions{.stem = target.stem().string(), .mode = 0644, .create_folders = true};
}

void touch_file(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return;
  // Only the modification time; the access time stays.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::futimens(fd.get(), times);
}

}  // namespace velmo::native_media
