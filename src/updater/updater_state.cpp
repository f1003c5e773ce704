/*
 * Keeps offered updates and verified packages in two tables behind one mutex and hands out numbers
 * for them. Both draw on one counter starting at 1, so an update and a package do not share a
 * number. Entries are shared pointers, so what a caller gets stays valid after the lock is
 * released.
 */
#include "updater/updater_state.h"

#include "config/app_context.h"

namespace velmo::updater {

std::uint32_t UpdaterState::add_update(Update update) {
  std::lock_guard lock(mutex_);
  const std::uint32_t rid = next_rid_++;
  updates_.emplace(rid, std::make_shared<const Update>(std::move(update)));
  return rid;
}

std::shared_ptr<const Update> UpdaterState::update(std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  const auto it = updates_.find(rid);
  return it == updates_.end() ? nullptr : it->second;
}

std::uint32_t UpdaterState::add_package(std::uint32_t update_rid, PackageFile package) {
  auto file = std::make_shared<const PackageFile>(std::move(package));
  std::lock_guard lock(mutex_);
  const std::uint32_t rid = next_rid_++;
  packages_.emplace(rid, Package{update_rid, std::move(file)});
  return rid;
}

// A number paired with the wrong update returns null and leaves the package in place.
std::shared_ptr<const PackageFile> UpdaterState::take_package(std::uint32_t update_rid,
                                                              std::uint32_t bytes_rid) {
  std::lock_guard lock(mutex_);
  const auto it = packages_.find(bytes_rid);
  if (it == packages_.end() || it->second.update_rid != update_rid) return nullptr;
  // Moved out first, because the erase destroys the entry.
  auto file = std::move(it->second.file);
  packages_.erase(it);
  return file;
}

std::expected<std::shared_ptr<UpdaterState>, std::string> make_updater_state(
    const config::PluginSettings& plugins, const std::optional<std::filesystem::path>& cache) {
  const auto entry = plugins.find("updater");
  // A missing entry is passed on as a null value, which read_updater_settings refuses as not being
  // an object.
  auto settings = read_updater_settings(entry == plugins.end() ? core::Json() : entry->second);
  if (!settings) return std::unexpected(settings.error());
  std::optional<std::filesystem::path> folder;
  if (cache) folder = *cache / std::string(kPackageFolderName);
  return std::make_shared<UpdaterState>(std::move(*settings), std::move(folder));
}

}  // namespace velmo::updater
