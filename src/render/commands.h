#pragma once
// Export rendering's command rows.

#include <array>
#include <cstddef>

#include "ipc/command.h"

namespace velmo::render {

inline constexpr std::size_t kCommandCount = 7;
extern const std::array<ipc::CommandSpec, kCommandCount> COMMANDS;

}  // namespace velmo::render
