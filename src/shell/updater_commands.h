#pragma once
// The host's updater and process commands: "plugin:updater|check", "download", "install",
// "download_and_install", and "plugin:process|exit", "restart".

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "host/invocation.h"
#include "ipc/app.h"
#include "updater/updater.h"

namespace velmo::shell {

// What the page holds between calls: offered updates and the verified bytes of each download,
// under resource numbers of their own kinds. Bytes are kept with the update they were verified
// for, so an install can only take bytes that passed the check for that update.
class UpdaterState {
 public:
  static constexpr std::string_view kStateName = "UpdaterState";

  explicit UpdaterState(updater::UpdaterSettings settings) : settings_(std::move(settings)) {}

  updater::UpdaterSettings settings() const;
  // Tests point the feeds and the key at loopback peers and their own key.
  void replace_settings(updater::UpdaterSettings settings);

  std::uint32_t add_update(updater::Update update);
  std::shared_ptr<const updater::Update> update(std::uint32_t rid) const;
  std::uint32_t add_package(std::uint32_t update_rid, std::vector<std::uint8_t> bytes);
  // The verified bytes under `bytes_rid`, only when they were downloaded for `update_rid`.
  std::shared_ptr<const std::vector<std::uint8_t>> package_for(std::uint32_t update_rid,
                                                               std::uint32_t bytes_rid) const;

 private:
  struct Package {
    std::uint32_t update_rid;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  };
  mutable std::mutex mutex_;
  updater::UpdaterSettings settings_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, std::shared_ptr<const updater::Update>> updates_;
  std::map<std::uint32_t, Package> packages_;
};

// The state with the built-in settings, read as the plug-in entry is read at start.
std::expected<std::shared_ptr<UpdaterState>, std::string> make_updater_state();

// Serves the call when `plugin` is "updater" or "process"; false for any other plug-in.
bool serve_update_command(ipc::App& app, std::string_view plugin, std::string_view command,
                          host::Invocation& invocation);

}  // namespace velmo::shell
