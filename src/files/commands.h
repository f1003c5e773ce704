#pragma once
// The commands of local files and folders: their rows of the command table.

#include <span>

#include "ipc/command.h"

namespace velmo::files {

// As many rows as commands.cpp writes.
extern const std::span<const ipc::CommandSpec> COMMANDS;

}  // namespace velmo::files
