#pragma once
// Path texts as the page sends them.

#include <expected>
#include <filesystem>
#include <string_view>

#include "ipc/command_error.h"

namespace velmo::files {

inline constexpr char kNulInPath[] = "path contains a NUL byte";

// The path a page text names. A NUL byte is refused: the system calls would stop at it and act on
// a shorter path than the one that was checked.
std::expected<std::filesystem::path, ipc::CommandError> path_from_text(std::string_view text);

}  // namespace velmo::files
