#pragma once
// The commands of local files and folders: their rows of the command table.

#include <array>
#include <cstddef>

#include "ipc/command.h"

namespace velmo::files {

inline constexpr std::size_t kCommandCount = 10;
extern const std::array<ipc::CommandSpec, kCommandCount> COMMANDS;

}  // namespace velmo::files
