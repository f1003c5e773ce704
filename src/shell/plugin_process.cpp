/*
 * Lets the page end or restart the program through the host's process port. The exit code is read
 * and range-checked before exit_process runs; restart takes no arguments.
 */
#include "shell/plugins.h"

#include <any>
#include <array>
#include <cstdint>

#include "ipc/host_call.h"

namespace velmo::shell {

namespace process_plugin {

namespace {

using core::Json;

namespace key {
constexpr ipc::Key code{"code"};
}  // namespace key

std::expected<std::any, std::string> read_exit_code(const Json& v) {
  // The value is compared as 64 bits before it is narrowed to int: 2147483647 passes and
  // 2147483648 is refused. A number written as 3.0 is no JSON integer and is refused too.
  if (!v.is_number_integer() || v.get<std::int64_t>() < INT32_MIN ||
      v.get<std::int64_t>() > INT32_MAX) {
    return std::unexpected(std::string("expected an integer"));
  }
  return v.get<int>();
}

ipc::Outcome exit_process(ipc::Call& call) {
  call.app().process().exit(call.args().record<int>(key::code));
  // Reached only if the exit call returns.
  return ipc::ok();
}

ipc::Outcome restart_process(ipc::Call& call) {
  call.app().process().restart();
  return ipc::ok();
}

constexpr ipc::ArgSpec kExit[] = {ipc::arg::record(key::code, "exit code", &read_exit_code)};

consteval auto process_rows() {
  using enum ipc::Runs;
  using enum ipc::ErrorForm;
  return std::to_array<ipc::CommandSpec>({
      // name, arguments, runs, error form, body
      {"exit", kExit, at_once, host, &exit_process},
      {"restart", {}, at_once, host, &restart_process},
  });
}

constexpr auto kRows = process_rows();

}  // namespace

}  // namespace process_plugin

constinit const std::span<const ipc::CommandSpec> PROCESS_COMMANDS = process_plugin::kRows;

}  // namespace velmo::shell
