#pragma once
// The native media engine's command rows.

#include <array>
#include <cstddef>

#include "ipc/command.h"

namespace velmo::native_media {

inline constexpr std::size_t kCommandCount = 8;
extern const std::array<ipc::CommandSpec, kCommandCount> COMMANDS;

}  // namespace velmo::native_media
