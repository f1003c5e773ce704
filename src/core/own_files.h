#pragma once
// The files of the program's own folders, which are outside input too: another program of the
// user may leave a link, a FIFO, something huge or nothing at any name there. Files are opened
// beneath their folder with no link followed and never blocking, only regular files are used,
// reads stay within a bound per kind of file, and names are created and deleted relative to an
// open folder.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/beneath.h"
#include "core/unique_fd.h"

namespace velmo::core {

struct OpenedFile {
  UniqueFd fd;
  struct stat status {};
};

// An existing regular file beneath `dir_fd` (open_beneath), opened read-only with its status;
// nothing for a link, a FIFO, a device, a folder or a missing name.
std::optional<OpenedFile> open_regular_at(int dir_fd, std::string_view relative);
// The same for a path: the folders on the way are followed and the name is not.
std::optional<OpenedFile> open_regular(const std::filesystem::path& path);

// At most `count` bytes from the current position of `fd`, fewer at its end; nothing when a read
// fails.
template <class Bytes = std::string>
std::optional<Bytes> read_prefix(int fd, std::size_t count);

// The rest of `fd` when it holds at most `cap` bytes; nothing past the cap (such a file counts
// as unreadable) or when a read fails.
template <class Bytes = std::string>
std::optional<Bytes> read_bounded(int fd, std::size_t cap);

// A regular file of the program's own, whole, of at most `cap` bytes: open_regular_at() then
// read_bounded(). Given as a path, the folders on the way are followed and the name is not.
template <class Bytes = std::string>
std::optional<Bytes> read_own_file(int dir_fd, std::string_view relative, std::size_t cap);
template <class Bytes = std::string>
std::optional<Bytes> read_own_file(const std::filesystem::path& path, std::size_t cap);

// A new file `name` in `dir_fd`, open for writing: what held the name is unlinked first (a
// folder stays, and then the creation fails), then the file is created exclusively, no link
// followed. Errors are os_error_text() texts.
std::expected<UniqueFd, std::string> create_fresh_at(int dir_fd, const std::string& name,
                                                     mode_t mode);

// The names in the open folder (not "." and ".."); nothing when it cannot be listed.
std::optional<std::vector<std::string>> folder_names(int dir_fd);

// Deletes `name` in `dir_fd` and, when it is a folder, everything in it, through descriptors and
// following no link (a link goes, never what it names). Failures are ignored.
void remove_tree_at(int dir_fd, const std::string& name);

// What keeps the own folder `path` from being had, open_own_folder() having ended with `error`,
// naming the path: "<path> belongs to another user (uid N)" where something of another user's
// holds its name, else "cannot create <path>: " and the error's text.
std::string own_folder_failure(const std::filesystem::path& path, int error);

// What repair_own_tree() does to an open folder and everything beneath it.
struct OwnTreeRepair {
  // Every link goes, never what it names: another program's link there would have whoever
  // writes the tree write elsewhere.
  bool remove_links = false;
  // Its owner's only: folders 0700, regular files 0600.
  bool make_private = false;
};

// One walk of the open folder's tree through descriptors, no link followed. Other kinds of file
// are left, and failures are ignored.
void repair_own_tree(int dir_fd, const OwnTreeRepair& repair);

}  // namespace velmo::core
