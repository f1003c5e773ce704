#pragma once
// The regular files directly in an open folder, each known by the listing's own entry with no
// link followed, so that a link, a folder or a FIFO at a name is none of them. The scan beneath
// every size-limited folder and every sweep of leftovers.

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::core {

struct ListedFile {
  std::string name;
  struct stat status {};
};

// Those whose names `wanted` accepts (every name without it), in listing order; a name is
// looked at only once accepted. Nothing when the folder cannot be listed, errno telling why.
std::optional<std::vector<ListedFile>> regular_files(
    int dir_fd, const std::function<bool(std::string_view)>& wanted = nullptr);

}  // namespace velmo::core
