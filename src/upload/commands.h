#pragma once
// The command rows of media uploads.

#include <span>

#include "ipc/command.h"

namespace velmo::upload {

// As many rows as commands.cpp writes.
extern const std::span<const ipc::CommandSpec> COMMANDS;

}  // namespace velmo::upload
