/*
 * Turns text into a path unchanged, without touching the disk; empty text passes and gives an
 * empty path.
 */
#include "files/path_text.h"

#include <string>

namespace velmo::files {

std::expected<std::filesystem::path, ipc::CommandError> path_from_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(ipc::make_error(ipc::ErrorCode::invalid_argument, kNulInPath));
  }
  return std::filesystem::path(text);
}

}  // namespace velmo::files
