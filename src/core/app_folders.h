#pragma once
// The application's own folders, from the XDG base directories of the environment. Derived once,
// by the core; the desktop host is handed them and derives none of its own. It does ask GLib for
// the user's base folders themselves, as WebKit finds them, to check what WebKit's sandbox binds
// beneath them (host/gtk/web_sandbox.h).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::core {

struct AppFolders {
  std::optional<std::filesystem::path> data;    // $XDG_DATA_HOME/<id>
  std::optional<std::filesystem::path> config;  // $XDG_CONFIG_HOME/<id>
  std::optional<std::filesystem::path> cache;   // $XDG_CACHE_HOME/<id>
  std::optional<std::filesystem::path> state;   // $XDG_STATE_HOME/<id>
  // $XDG_RUNTIME_DIR/<id>; without a usable runtime folder, the cache folder stands in for it,
  // as GLib's does.
  std::optional<std::filesystem::path> runtime;
  // The single instance's lock and socket: instance_folder_name() in the state folder, one place
  // for every start of the user on this machine, whether its session has a runtime folder or
  // not (a shell after `su -` or an ssh login has none, and `su` keeps the other user's). Named
  // after the machine, so that a home shared by two machines keeps one instance on each. Without
  // a state folder, the runtime folder (or the cache folder standing in for it); the host also
  // falls back to a runtime folder of the session's own where the state folder cannot hold it.
  std::optional<std::filesystem::path> instance;
};

// "instance-" and the machine's id (the 32 lower-case hex digits of machine-id(5), a line break
// after them allowed); without one, "instance-host-" and the host's name lower-cased (at most 64
// letters, digits, "-" and ".", not beginning with "."); without either, "instance". Both are
// outside input: anything else in them counts as none.
std::string instance_folder_name(std::optional<std::string_view> machine_id,
                                 std::optional<std::string_view> host_name);

// Where the machine's id is read, in this order: systemd's file, then D-Bus's copy.
inline constexpr const char* kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// instance_folder_name() of the first of `id_files` that holds a well-formed id (a system not yet
// booted once has "uninitialized" in the first while the second holds its id), else of
// `host_name`. A file that is missing or no regular file counts as none.
std::string instance_name_from(std::span<const char* const> id_files,
                               std::optional<std::string_view> host_name);

// instance_name_from() of this machine: kMachineIdFiles and its host name from gethostname().
std::string this_machines_instance_name();

// Whether `folder` can be the runtime folder: an existing folder (links followed) of this user
// that it may enter and write. A terminal left from an ended login names one that is gone, and
// `su` keeps the other user's.
bool usable_runtime_base(const std::filesystem::path& folder);

// Where versions before the state folder's instance folder kept the instance's lock and socket:
// the runtime folder (or the cache folder standing in for it), and "instance" in the state folder
// where the session had no runtime folder. A start hands over to an instance holding one of them
// before it claims its own place; once no installed version uses them, this can go.
std::vector<std::filesystem::path> earlier_instance_folders(const AppFolders& folders);

// A base directory that is unset, empty or relative falls back to $HOME's default; without an
// absolute HOME the folder is absent. A runtime folder that is not absolute or not usable is none.
// The instance folder is named by this_machines_instance_name().
AppFolders app_folders_from_environment(std::string_view identifier);

}  // namespace velmo::core
