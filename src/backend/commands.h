#pragma once
// The rows of the backend access commands; their bodies live beside them in commands.cpp.

#include <span>

#include "ipc/command.h"

namespace velmo::backend {

// As many rows as commands.cpp writes.
extern const std::span<const ipc::CommandSpec> COMMANDS;

}  // namespace velmo::backend
