#pragma once
// The native media engine's command rows.

#include <span>

#include "ipc/command.h"

namespace velmo::native_media {

// As many rows as commands.cpp writes.
extern const std::span<const ipc::CommandSpec> COMMANDS;

}  // namespace velmo::native_media
