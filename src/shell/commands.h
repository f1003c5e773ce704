#pragma once
// The rows of the shell's own commands; their bodies live beside them in commands.cpp.

#include <array>
#include <cstddef>

#include "ipc/command.h"

namespace velmo::shell {

// Not kCommandCount: that name is the whole table's count (command_table.h).
inline constexpr std::size_t kOwnCommandCount = 4;
extern const std::array<ipc::CommandSpec, kOwnCommandCount> COMMANDS;

}  // namespace velmo::shell
