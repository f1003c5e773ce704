#include "core/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace velmo::core {

namespace {

constexpr int kAddedFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Another program may put something back at the name between the steps: a few rounds, then the
// last error.
constexpr int kEnsureAttempts = 4;

// Set once openat2 was refused as unknown, so later opens walk at once.
std::atomic<bool> openat2_missing{false};

// Every name of the path is an ordinary one.
bool is_plain_relative(std::string_view relative) {
  if (relative.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view name = relative.substr(start, slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A folder of this user's whose owner may not enter or list it gets its owner's bits back.
// Through a descriptor of the folder itself (O_PATH needs no permission on it) and the link the
// kernel keeps for it in /proc, which names that folder and nothing a link could put in its
// place. Whether its mode was changed.
bool give_owner_back_access(int dir_fd, const char* name) {
  const UniqueFd folder(::openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!folder || ::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & S_IRWXU) == S_IRWXU) {
    return false;
  }
  char own[64];
  std::snprintf(own, sizeof own, "/proc/self/fd/%d", folder.get());
  return ::chmod(own, (status.st_mode & 07777) | S_IRWXU) == 0;
}

// The folder `name` in `dir_fd` opened for reading, no link followed; one that shuts out this
// user, its owner, is opened once its owner's bits are back.
std::expected<UniqueFd, int> open_folder_entered(int dir_fd, const char* name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | kAddedFlags;
  int fd = ::openat(dir_fd, name, kFlags);
  if (fd < 0 && errno == EACCES) {
    if (!give_owner_back_access(dir_fd, name)) return std::unexpected(EACCES);
    fd = ::openat(dir_fd, name, kFlags);
  }
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// The folder `name` in `dir_fd`, made when missing and afresh where anything else holds the name.
std::expected<UniqueFd, int> made_afresh_at(int dir_fd, const std::string& name, mode_t mode) {
  int error = ENOENT;
  for (int attempt = 0; attempt < kEnsureAttempts; ++attempt) {
    auto opened = open_folder_entered(dir_fd, name.c_str());
    if (opened) return opened;
    error = opened.error();
    if (error == ENOENT) {
      if (::mkdirat(dir_fd, name.c_str(), mode) != 0 && errno != EEXIST) {
        return std::unexpected(errno);
      }
      continue;
    }
    struct stat status {};
    if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(errno);
    }
    if (S_ISDIR(status.st_mode)) return std::unexpected(error);
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(errno);
    }
  }
  return std::unexpected(error);
}

}  // namespace

std::expected<UniqueFd, int> open_beneath_by_walk(int dir_fd, std::string_view relative, int flags,
                                                  mode_t mode) {
  if (!is_plain_relative(relative)) return std::unexpected(EXDEV);
  UniqueFd held;
  int at = dir_fd;
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    if (slash == std::string_view::npos) {
      const int fd = ::openat(at, name.c_str(), flags | kAddedFlags | O_NOFOLLOW, mode);
      if (fd < 0) return std::unexpected(errno);
      return UniqueFd(fd);
    }
    // A link there is not a folder: O_NOFOLLOW with O_DIRECTORY refuses it.
    const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    held = UniqueFd(fd);
    at = held.get();
    relative.remove_prefix(slash + 1);
  }
}

std::expected<UniqueFd, int> open_beneath(int dir_fd, std::string_view relative, int flags,
                                          mode_t mode) {
  if (!is_plain_relative(relative)) return std::unexpected(EXDEV);
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    const std::string name(relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | kAddedFlags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // A system-call filter may answer EPERM for a call it does not know.
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
    if (errno == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
  }
  return open_beneath_by_walk(dir_fd, relative, flags, mode);
}

std::expected<UniqueFd, int> open_own_folder(const std::filesystem::path& path,
                                             const OwnFolderOptions& options) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
  if (options.make && path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.value());
  }
  int parent = AT_FDCWD;
  UniqueFd held;
  if (path.has_parent_path()) {
    const int fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    held = UniqueFd(fd);
    parent = held.get();
  }
  return open_folder_at(parent, name.native(), options);
}

std::expected<UniqueFd, int> open_folder_at(int dir_fd, const std::string& name,
                                            const OwnFolderOptions& options) {
  if (name.find('/') != std::string::npos || !is_plain_relative(name)) {
    return std::unexpected(EINVAL);
  }
  std::expected<UniqueFd, int> folder = std::unexpected(ENOENT);
  if (options.make && options.replace_other) {
    folder = made_afresh_at(dir_fd, name, options.mode);
  } else {
    if (options.make && ::mkdirat(dir_fd, name.c_str(), options.mode) != 0 && errno != EEXIST) {
      return std::unexpected(errno);
    }
    folder = open_folder_entered(dir_fd, name.c_str());
  }
  if (folder && options.private_to_user) {
    // Checked and tightened through the open folder, so that what is checked is what is used.
    struct stat status {};
    if (::fstat(folder->get(), &status) != 0) return std::unexpected(errno);
    if (status.st_uid != ::getuid()) return std::unexpected(EPERM);
    if ((status.st_mode & 0777) != options.mode && ::fchmod(folder->get(), options.mode) != 0) {
      return std::unexpected(errno);
    }
  }
  return folder;
}

}  // namespace velmo::core
