/*
 * Takes the folder's names first, then filters and stats each one against the same descriptor, so
 * renaming the folder meanwhile does not matter.
 */
#include "core/folder_scan.h"

#include <fcntl.h>

#include "core/own_files.h"

namespace velmo::core {

std::optional<std::vector<ListedFile>> regular_files(
    int dir_fd, const std::function<bool(std::string_view)>& wanted) {
  auto names = folder_names(dir_fd);
  if (!names) return std::nullopt;
  std::vector<ListedFile> files;
  for (std::string& name : *names) {
    if (wanted && !wanted(name)) continue;
    struct stat status {};
    // A name deleted since the listing fails here and is skipped; the scan goes on.
    if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
      continue;
    }
    files.push_back({std::move(name), status});
  }
  return files;
}

}  // namespace velmo::core
