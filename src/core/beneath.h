#pragma once
// Opening names beneath a folder of the program's own without following a link anywhere on the
// way: another program of the user may have put a link at any name there. No dependencies
// beyond the C library, so the playback element in the web process opens cache files the same way.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/unique_fd.h"

namespace velmo::core {

// Opens `relative` (names joined by "/"; not absolute, no "." or ".." and no empty name) beneath
// the open folder `dir_fd`, following no link on the way or at the end: openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or open_beneath_by_walk() where the kernel (or a
// system-call filter) lacks it. O_CLOEXEC, O_NOCTTY and O_NONBLOCK are added to `flags`, so a
// FIFO there never blocks. The error is the errno value.
std::expected<UniqueFd, int> open_beneath(int dir_fd, std::string_view relative, int flags,
                                          mode_t mode = 0);

// The same, one name at a time with O_NOFOLLOW.
std::expected<UniqueFd, int> open_beneath_by_walk(int dir_fd, std::string_view relative, int flags,
                                                  mode_t mode = 0);

struct OwnFolderOptions {
  // Made when missing, with the permission bits `mode` (less the umask).
  bool make = false;
  mode_t mode = 0777;
  // With `make`, its missing parents are made first (0777 less the umask).
  bool parents = true;
  // A link or a file at its name is removed and the folder made afresh, once.
  bool replace_other = false;
  // It must belong to this user (EPERM otherwise), and its permission bits are set to `mode`.
  bool private_to_user = false;
};

// Opens the folder at `path` for reading: links among its parents are followed (a user may keep
// a folder elsewhere), a link at its own name is not. With `make`, the folder and its missing
// parents are made first.
std::expected<UniqueFd, int> open_own_folder(const std::filesystem::path& path, bool make);
std::expected<UniqueFd, int> open_own_folder(const std::filesystem::path& path,
                                             const OwnFolderOptions& options);

}  // namespace velmo::core
