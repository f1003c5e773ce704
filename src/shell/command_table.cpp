/*
 * Joins the command rows of six folders into one list and finds a row by its name. The list is
 * built once and never changed afterwards, so COMMAND_TABLE can view it and the index can keep
 * pointers into it.
 */
#include "shell/command_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "backend/commands.h"
#include "files/commands.h"
#include "native_media/commands.h"
#include "render/commands.h"
#include "shell/commands.h"
#include "upload/commands.h"

namespace velmo::shell {

namespace {

using ipc::CommandSpec;

// Built on first use, so a lookup during another file's start finds the rows too.
const std::vector<CommandSpec>& joined_rows() {
  static const std::vector<CommandSpec> all = [] {
    std::vector<CommandSpec> rows;
    for (std::span<const CommandSpec> part :
         {shell::COMMANDS, backend::COMMANDS, files::COMMANDS, native_media::COMMANDS,
          render::COMMANDS, upload::COMMANDS}) {
      rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
  }();
  return all;
}

}  // namespace

const std::span<const CommandSpec> COMMAND_TABLE = joined_rows();

// Stores addresses, not copies, so the rows must outlive the index.
CommandIndex::CommandIndex(std::span<const CommandSpec> rows) {
  sorted_.reserve(rows.size());
  for (const CommandSpec& row : rows) sorted_.push_back(&row);
  std::ranges::sort(sorted_, {}, &CommandSpec::name);
  // Sorting puts equal names side by side, so comparing neighbours finds every duplicate.
  const auto twice = std::ranges::adjacent_find(sorted_, {}, &CommandSpec::name);
  if (twice != sorted_.end()) {
    std::fprintf(stderr, "two command rows are named %.*s\n",
                 static_cast<int>((*twice)->name.size()), (*twice)->name.data());
    std::abort();
  }
}

const CommandSpec* CommandIndex::find(std::string_view name) const {
  const auto it = std::ranges::lower_bound(sorted_, name, {}, &CommandSpec::name);
  // lower_bound gives the first name not less than the one sought: "open" could land on
  // "open_external", hence the equality test.
  return it != sorted_.end() && (*it)->name == name ? *it : nullptr;
}

const CommandSpec* find_command(std::string_view name) {
  static const CommandIndex index(joined_rows());
  return index.find(name);
}

}  // namespace velmo::shell
