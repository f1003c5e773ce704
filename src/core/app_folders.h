#pragma once
// The application's own folders, from the XDG base directories of the environment. Derived once,
// by the core; the desktop host is handed them and derives none of its own. It does ask GLib for
// the user's base folders themselves, as WebKit finds them, to check what WebKit's sandbox binds
// beneath them (host/gtk/web_sandbox.h).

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
  // The single instance's lock and socket: the runtime folder, or where the cache folder stands
  // in for it, "instance" in the state folder. A cache cleaner may empty the cache folder while
  // the program runs, and a later start would then find no lock and run beside it.
  std::optional<std::filesystem::path> instance;
};

// Whether `folder` can be the runtime folder: an existing folder (links followed) of this user
// that it may enter and write. A terminal left from an ended login names one that is gone, and
// `su` keeps the other user's.
bool usable_runtime_base(const std::filesystem::path& folder);

// A base directory that is unset, empty or relative falls back to $HOME's default; without an
// absolute HOME the folder is absent. A runtime folder that is not absolute or not usable is none.
AppFolders app_folders_from_environment(std::string_view identifier);

}  // namespace velmo::core
