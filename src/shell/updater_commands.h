#pragma once
// The host's updater and process commands: "plugin:updater|check", "download", "install",
// "download_and_install", and "plugin:process|exit", "restart".

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "host/invocation.h"
#include "ipc/app.h"
#include "updater/updater.h"

namespace velmo::shell {

// What the page holds between calls: offered updates and the verified package of each download,
// under resource numbers of their own kinds. A package is kept with the update it was verified
// for, so an install can only take a package that passed the check for that update; it is
// dropped once an install has been tried with it.
class UpdaterState {
 public:
  static constexpr std::string_view kStateName = "UpdaterState";

  // Packages are downloaded into `package_folder`; without one a download fails.
  UpdaterState(updater::UpdaterSettings settings,
               std::optional<std::filesystem::path> package_folder)
      : settings_(std::move(settings)), package_folder_(std::move(package_folder)) {}

  updater::UpdaterSettings settings() const;
  // Tests point the feeds and the key at loopback peers and their own key.
  void replace_settings(updater::UpdaterSettings settings);
  const std::optional<std::filesystem::path>& package_folder() const { return package_folder_; }

  std::uint32_t add_update(updater::Update update);
  std::shared_ptr<const updater::Update> update(std::uint32_t rid) const;
  std::uint32_t add_package(std::uint32_t update_rid, updater::PackageFile package);
  // The package under `bytes_rid`, taken out, only when it was downloaded for `update_rid`.
  std::shared_ptr<const updater::PackageFile> take_package(std::uint32_t update_rid,
                                                           std::uint32_t bytes_rid);

 private:
  struct Package {
    std::uint32_t update_rid;
    std::shared_ptr<const updater::PackageFile> file;
  };
  mutable std::mutex mutex_;
  updater::UpdaterSettings settings_;
  const std::optional<std::filesystem::path> package_folder_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, std::shared_ptr<const updater::Update>> updates_;
  std::map<std::uint32_t, Package> packages_;
};

// The folder of downloaded packages inside the user's cache folder.
inline constexpr std::string_view kPackageFolderName = "updates";

// The state with the built-in settings, read as the plug-in entry is read at start; packages go
// to kPackageFolderName in `cache`.
std::expected<std::shared_ptr<UpdaterState>, std::string> make_updater_state(
    const std::optional<std::filesystem::path>& cache);

// Serves the call when `plugin` is "updater" or "process"; false for any other plug-in.
bool serve_update_command(ipc::App& app, std::string_view plugin, std::string_view command,
                          host::Invocation& invocation);

}  // namespace velmo::shell
