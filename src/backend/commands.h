#pragma once
// The rows of the backend access commands; their bodies live beside them in commands.cpp.

#include <array>
#include <cstddef>

#include "ipc/command.h"

namespace velmo::backend {

inline constexpr std::size_t kCommandCount = 14;
extern const std::array<ipc::CommandSpec, kCommandCount> COMMANDS;

}  // namespace velmo::backend
