#pragma once
// Export rendering's command rows.

#include <span>

#include "ipc/command.h"

namespace velmo::render {

// As many rows as commands.cpp writes.
extern const std::span<const ipc::CommandSpec> COMMANDS;

}  // namespace velmo::render
