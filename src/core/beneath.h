#pragma once
// Opening names beneath a folder of the program's own without following a link anywhere on the
// way: another program of the user may have put a link at any name there. No dependencies
// beyond the C library, so the playback element in the web process opens cache files the same way.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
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

// How an own folder is opened. `make` means the same wherever it is given: the folder is made
// when missing; what else holds its name is replaced only with `replace_other`.
struct OwnFolderOptions {
  // Made when missing, with the permission bits `mode` (less the umask); opened by path, its
  // missing parents are made first (0777 less the umask).
  bool make = false;
  mode_t mode = 0777;
  // With `make`, anything but a folder at its name (a link, a file, a FIFO) is removed first (a
  // link goes, never what it names) and the folder made afresh, so the program goes on working;
  // a folder that cannot be opened (another user's) stays.
  bool replace_other = false;
  // It must belong to this user (EPERM otherwise), and its permission bits are set to `mode`.
  bool private_to_user = false;
};

// Opens the folder at `path` for reading: links among its parents are followed (a user may keep
// a folder elsewhere), a link at its own name is not. What else is done is what `options` asks;
// by default nothing is made. Whatever they ask, a folder of this user's that shuts its owner out
// (its owner's permission bits taken away) is given them back, through a descriptor of that
// folder and never through a link; anyone else's stays as it is.
std::expected<UniqueFd, int> open_own_folder(const std::filesystem::path& path,
                                             const OwnFolderOptions& options = {});

// The folder `name` (one name) in `dir_fd`, opened for reading with no link followed, as
// open_own_folder() opens it; by default a link or anything but a folder there is refused. The
// error is the errno value.
std::expected<UniqueFd, int> open_folder_at(int dir_fd, const std::string& name,
                                            const OwnFolderOptions& options = {});

}  // namespace velmo::core
