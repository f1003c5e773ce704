#include "shell/command_table.h"

#include <algorithm>
#include <array>

#include "backend/commands.h"
#include "files/commands.h"
#include "native_media/commands.h"
#include "render/commands.h"
#include "shell/commands.h"
#include "upload/commands.h"

namespace velmo::shell {

namespace {

using ipc::CommandSpec;

// The folders' rows, one after the other; a row too many or too few does not compile.
template <std::size_t... N>
std::array<CommandSpec, (N + ...)> join(const std::array<CommandSpec, N>&... parts) {
  std::array<CommandSpec, (N + ...)> all{};
  auto out = all.begin();
  ((out = std::ranges::copy(parts, out).out), ...);
  return all;
}

}  // namespace

const std::array<CommandSpec, kCommandCount> COMMAND_TABLE =
    join(shell::COMMANDS, backend::COMMANDS, files::COMMANDS, native_media::COMMANDS,
         render::COMMANDS, upload::COMMANDS);
static_assert(kCommandCount == 51);

namespace {

constexpr std::size_t kMaxNameLength = 25;
constexpr std::size_t kMaxPerLength = 7;

// Table indices grouped by name length, built once.
struct LengthIndex {
  std::array<std::array<std::uint8_t, kMaxPerLength>, kMaxNameLength + 1> slots{};
  std::array<std::uint8_t, kMaxNameLength + 1> counts{};

  LengthIndex() {
    for (std::size_t i = 0; i < COMMAND_TABLE.size(); ++i) {
      const std::size_t n = COMMAND_TABLE[i].name.size();
      slots[n][counts[n]++] = static_cast<std::uint8_t>(i);
    }
  }
};

const LengthIndex& length_index() {
  static const LengthIndex index;
  return index;
}

}  // namespace

const CommandSpec* find_command(std::string_view name) {
  if (name.size() > kMaxNameLength) return nullptr;
  const LengthIndex& index = length_index();
  const std::size_t n = name.size();
  for (std::size_t i = 0; i < index.counts[n]; ++i) {
    const CommandSpec& spec = COMMAND_TABLE[index.slots[n][i]];
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace velmo::shell
