#pragma once
// The command rows of media uploads.

#include <array>
#include <cstddef>

#include "ipc/command.h"

namespace velmo::upload {

inline constexpr std::size_t kCommandCount = 8;
extern const std::array<ipc::CommandSpec, kCommandCount> COMMANDS;

}  // namespace velmo::upload
