#include "shell/plugins.h"

#include <array>
#include <string>
#include <vector>

#include "ipc/host_call.h"
#include "shell/launch.h"

namespace velmo::shell {

namespace deep_link_plugin {

namespace {

// Null when no link started a run.
ipc::Outcome get_current(ipc::Call& call) {
  auto launch = call.app().state<Launch>();
  const std::vector<std::string> link =
      launch ? launch->current_link() : std::vector<std::string>{};
  return ipc::ok(link.empty() ? core::Json(nullptr) : core::Json(link));
}

consteval auto deep_link_rows() {
  using enum ipc::Runs;
  using enum ipc::ErrorForm;
  return std::to_array<ipc::CommandSpec>({
      // name, arguments, runs, error form, body
      {"get_current", {}, at_once, host, &get_current},
  });
}

constexpr auto kRows = deep_link_rows();

}  // namespace

}  // namespace deep_link_plugin

constinit const std::span<const ipc::CommandSpec> DEEP_LINK_COMMANDS = deep_link_plugin::kRows;

}  // namespace velmo::shell
