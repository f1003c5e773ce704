#pragma once
// What the page holds between updater calls: the offered updates and the verified packages.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_context.h"
#include "updater/updater.h"

namespace velmo::updater {

// Offered updates and the verified package of each download, under resource numbers of their own
// kinds. A package is kept with the update it was verified for, so an install can only take a
// package that passed the check for that update; it is dropped once an install has been tried
// with it.
class UpdaterState {
 public:
  static constexpr std::string_view kStateName = "UpdaterState";

  // Packages are downloaded into `package_folder`; without one a download fails.
  UpdaterState(UpdaterSettings settings, std::optional<std::filesystem::path> package_folder)
      : settings_(std::move(settings)), package_folder_(std::move(package_folder)) {}

  const UpdaterSettings& settings() const { return settings_; }
  const std::optional<std::filesystem::path>& package_folder() const { return package_folder_; }

  std::uint32_t add_update(Update update);
  std::shared_ptr<const Update> update(std::uint32_t rid) const;
  std::uint32_t add_package(std::uint32_t update_rid, PackageFile package);
  // The package under `bytes_rid`, taken out, only when it was downloaded for `update_rid`.
  std::shared_ptr<const PackageFile> take_package(std::uint32_t update_rid,
                                                  std::uint32_t bytes_rid);

 private:
  struct Package {
    std::uint32_t update_rid;
    std::shared_ptr<const PackageFile> file;
  };
  const UpdaterSettings settings_;
  const std::optional<std::filesystem::path> package_folder_;
  // Guards the tables below; the settings and the folder never change.
  mutable std::mutex mutex_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, std::shared_ptr<const Update>> updates_;
  std::map<std::uint32_t, Package> packages_;
};

// The folder of downloaded packages inside the user's cache folder.
inline constexpr std::string_view kPackageFolderName = "updates";

// The state with the "updater" entry of `plugins`, read as the plug-in reads it when the
// application is built; packages go to kPackageFolderName in `cache`.
std::expected<std::shared_ptr<UpdaterState>, std::string> make_updater_state(
    const config::PluginSettings& plugins, const std::optional<std::filesystem::path>& cache);

}  // namespace velmo::updater
