#include "host/gtk/program_links.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "core/beneath.h"
#include "core/folder_scan.h"
#include "core/os.h"
#include "core/own_files.h"
#include "core/temp_files.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace velmo::host::gtk {

namespace fs = std::filesystem;

namespace {

// The path for a message of one line: invalid UTF-8 and control characters as U+FFFD.
std::string shown(const fs::path& path) {
  std::string text = core::utf8_lossy(path.native());
  std::string out;
  for (char c : text) {
    // Where char is signed, the bytes of a multi-byte character are negative and would count as
    // below 0x20 without this cast.
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7f ? std::string("\xEF\xBF\xBD") : std::string(1, c);
  }
  return out;
}

// Why neither `path` nor its stand-in can be named, or nothing when the stand-in can.
std::optional<std::string> neither_named(const fs::path& path, const fs::path& stand_in,
                                         std::string_view also) {
  if (plain_text_path(stand_in.native(), also)) return std::nullopt;
  return "neither " + shown(path) + " nor " + shown(stand_in) + " can be named as text";
}

}  // namespace

bool plain_text_path(std::string_view path, std::string_view also) {
  if (!core::is_valid_utf8(path)) return false;
  // Testing byte by byte cannot misread a longer character, since all its bytes are 0x80 or above.
  // With ":" in `also`, "/a:b" is refused and "/a-b" passes.
  return std::ranges::none_of(path, [also](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || also.find(c) != std::string_view::npos;
  });
}

std::expected<void, std::string> place_link(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  // The error is not looked at here: without the folder, symlink fails and its message tells why.
  fs::create_directories(link.parent_path(), ec);
  const std::string base = core::utf8_lossy(link.filename().native());
  // Only a taken temporary name leads to another attempt; any other failure of symlink returns at
  // once.
  for (int attempt = 0; attempt < core::kTempAttempts; ++attempt) {
    const fs::path fresh = link.parent_path() / core::fresh_temp_name(base);
    // symlink stores the target as text and does not ask whether it exists; plainly_named checks
    // that afterwards.
    if (::symlink(target.c_str(), fresh.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected("cannot link " + shown(link) + " to " + shown(target) + ": " +
                             core::last_os_error_text());
    }
    // A link renamed over a folder fails: what holds the name (a folder another program left,
    // with what is in it) goes first, through descriptors, a link inside never followed.
    bool renamed = ::rename(fresh.c_str(), link.c_str()) == 0;
    if (!renamed && errno == EISDIR) {
      if (core::UniqueFd parent(
              ::open(link.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
          parent) {
        // No result is checked here, nor a failed open above: if the folder is still there, the
        // second rename fails and reports it.
        core::remove_tree_at(parent.get(), link.filename().native());
      }
      renamed = ::rename(fresh.c_str(), link.c_str()) == 0;
    }
    if (!renamed) {
      // Read before unlink, which may overwrite errno.
      const std::string why = core::last_os_error_text();
      ::unlink(fresh.c_str());
      return std::unexpected("cannot link " + shown(link) + " to " + shown(target) + ": " + why);
    }
    return {};
  }
  return std::unexpected("cannot link " + shown(link) + ": " + std::string(core::kNoFreeTempName));
}

std::expected<fs::path, std::string> plainly_named(const fs::path& path, const fs::path& link,
                                                   std::string_view also) {
  if (plain_text_path(path.native(), also)) return path;
  if (auto why = neither_named(path, link, also)) return std::unexpected(*why);
  std::error_code ec;
  // A link that already holds this path is kept. A missing link, or something that is no link,
  // sets `ec` and is replaced, as is a link with another target.
  if (fs::read_symlink(link, ec) != path || ec) {
    if (auto placed = place_link(link, path); !placed) return std::unexpected(placed.error());
  }
  // What the link reaches must be what was asked for, whatever else writes there.
  if (!fs::equivalent(link, path, ec) || ec) {
    return std::unexpected(shown(link) + " does not reach " + shown(path));
  }
  return link;
}

namespace {

// `name` of `from` as a new file `temp` of `to`: a hard link, or a copy where none can be made.
bool link_or_copy(int from, const char* name, int to, const char* temp) {
  // With flags 0 a symbolic link at `name` is not followed. A hard link cannot cross file systems,
  // which is one way to reach the copy below.
  if (::linkat(from, name, to, temp, 0) == 0) return true;
  // The name may have changed since it was listed: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a
  // FIFO from stalling the open, and fstat then judges the file actually opened.
  core::UniqueFd in(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!in || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // O_EXCL demands a new file. The mask drops write permission for group and others and the set-id
  // bits: 0664 becomes 0644.
  core::UniqueFd out(::openat(to, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              info.st_mode & 0755));
  if (!out) return false;
  off_t left = info.st_size;
  // One call may copy less than asked, so the rest is asked for again. A result of 0 with bytes
  // left means the source has shrunk, and counts as failure; an empty file skips the loop.
  while (left > 0) {
    const ssize_t n =
        ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<std::size_t>(left), 0);
    if (n <= 0) {
      ::unlinkat(to, temp, 0);
      return false;
    }
    left -= n;
  }
  // A write error may first appear at close, so its result decides. On failure plainly_held
  // removes the temporary file.
  return out.close();
}

}  // namespace

std::expected<fs::path, std::string> plainly_held(const fs::path& folder, const fs::path& copy,
                                                  std::string_view also) {
  if (plain_text_path(folder.native(), also)) return folder;
  if (auto why = neither_named(folder, copy, also)) return std::unexpected(*why);
  core::UniqueFd from(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from)
    return std::unexpected("cannot open " + shown(folder) + ": " + core::last_os_error_text());
  // Made private when missing; anything else at its name is removed.
  auto to = core::open_own_folder(copy, {.make = true, .mode = 0700, .replace_other = true});
  if (!to) {
    return std::unexpected("cannot make the folder " + shown(copy) + ": " +
                           core::os_error_text(to.error()));
  }
  const auto files = core::regular_files(from.get());
  if (!files)
    return std::unexpected("cannot list " + shown(folder) + ": " + core::last_os_error_text());
  for (const auto& [name, info] : *files) {
    struct stat held {};
    // The same device and inode mean a hard link made before. Skipping it is also needed for the
    // rename below: renaming one hard link over another of the same file does nothing and would
    // leave the temporary name behind. A copy has an inode of its own and is made anew each time.
    if (::fstatat(to->get(), name.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == info.st_dev && held.st_ino == info.st_ino) {
      continue;  // linked on an earlier start
    }
    const std::string temp = core::fresh_temp_name(core::utf8_lossy(name));
    if (!link_or_copy(from.get(), name.c_str(), to->get(), temp.c_str()) ||
        ::renameat(to->get(), temp.c_str(), to->get(), name.c_str()) != 0) {
      const std::string failure = "cannot copy " + shown(folder / name) + " to " + shown(copy) +
                                  ": " + core::last_os_error_text();
      ::unlinkat(to->get(), temp.c_str(), 0);
      return std::unexpected(failure);
    }
  }
  return copy;
}

fs::path own_link(const core::AppFolders& folders, std::string_view name) {
  return folders.data ? *folders.data / name : fs::path();
}

}  // namespace velmo::host::gtk
