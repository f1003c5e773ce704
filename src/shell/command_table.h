#pragma once
// The page's commands: every folder's rows joined in order, and the lookup by name.

#include <span>
#include <string_view>
#include <vector>

#include "ipc/command.h"

namespace velmo::shell {

// The folders' rows one after the other, as many as they hold together.
extern const std::span<const ipc::CommandSpec> COMMAND_TABLE;

// Rows by name: sorted once, then found by binary search, whatever their number or names' lengths.
// Two rows of one name stop the program when the index is built: a call could reach either.
class CommandIndex {
 public:
  explicit CommandIndex(std::span<const ipc::CommandSpec> rows);

  // Exact, case-sensitive byte match; null when no row has the name.
  const ipc::CommandSpec* find(std::string_view name) const;

 private:
  std::vector<const ipc::CommandSpec*> sorted_;
};

// The row of COMMAND_TABLE named `name`, else null.
const ipc::CommandSpec* find_command(std::string_view name);

}  // namespace velmo::shell
