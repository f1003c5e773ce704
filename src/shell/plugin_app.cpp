#include "shell/plugins.h"

#include <array>

#include "config/app_context.h"
#include "config/version.h"
#include "ipc/host_call.h"

namespace velmo::shell {

namespace app_plugin {

namespace {

using core::Json;

// The shell is its own web-view host, so the host's version is the program's.
ipc::Outcome version(ipc::Call&) {
  return ipc::ok(Json(std::string(config::kProgramVersion)));
}

ipc::Outcome supports_multiple_windows(ipc::Call&) {
  return ipc::ok(Json(true));
}

ipc::Outcome name(ipc::Call&) {
  return ipc::ok(Json(std::string(config::kProductName)));
}

ipc::Outcome identifier(ipc::Call&) {
  return ipc::ok(Json(std::string(config::kIdentifier)));
}

consteval auto app_rows() {
  using enum ipc::Runs;
  using enum ipc::ErrorForm;
  return std::to_array<ipc::CommandSpec>({
      // name, arguments, runs, error form, body
      {"host_version", {}, at_once, host, &version},
      {"version", {}, at_once, host, &version},
      {"supports_multiple_windows", {}, at_once, host, &supports_multiple_windows},
      {"name", {}, at_once, host, &name},
      {"identifier", {}, at_once, host, &identifier},
  });
}

constexpr auto kRows = app_rows();

}  // namespace

}  // namespace app_plugin

constinit const std::span<const ipc::CommandSpec> APP_COMMANDS = app_plugin::kRows;

}  // namespace velmo::shell
