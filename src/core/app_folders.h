#pragma once
// The application's own folders, from the XDG base directories of the environment. Derived once,
// by the core; the desktop host is handed them and derives none of its own.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmo::core {

struct AppFolders {
  std::optional<std::filesystem::path> data;    // $XDG_DATA_HOME/<id>
  std::optional<std::filesystem::path> config;  // $XDG_CONFIG_HOME/<id>
  std::optional<std::filesystem::path> cache;   // $XDG_CACHE_HOME/<id>
  std::optional<std::filesystem::path> state;   // $XDG_STATE_HOME/<id>
  // $XDG_RUNTIME_DIR/<id>; without a usable runtime folder, the cache folder stands in for it,
  // as GLib's does.
  std::optional<std::filesystem::path> runtime;
};

// A base directory that is unset, empty or relative falls back to $HOME's default; without an
// absolute HOME the folder is absent.
AppFolders app_folders_from_environment(std::string_view identifier);

}  // namespace velmo::core
