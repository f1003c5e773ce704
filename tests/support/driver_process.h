#pragma once
// Runs tests/tools/ipc-driver as a child process over a script of input lines and collects the
// JSON lines it prints, for black-box tests.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace velmo::testing {

struct DriverRun {
  int exit_code = -1;
  bool timed_out = false;
  std::vector<core::Json> lines;
  std::string stderr_text;

  // The answer line of invocation `id` (null when there is none).
  core::Json answer(const std::string& id) const;
  // Every {"host":port,...} line of that port, in order.
  std::vector<core::Json> host_calls(const std::string& port) const;
  std::vector<core::Json> events() const;
};

// HOME (and the XDG folders) point into `home`; the run is killed after `timeout`.
DriverRun run_driver(const std::vector<core::Json>& input, const std::filesystem::path& home,
                     std::chrono::seconds timeout = std::chrono::seconds(60));
// The same with the input read from `input_fd` as the caller writes it; the driver ends once the
// caller closes its end and every invocation has answered.
DriverRun run_driver_reading(int input_fd, const std::filesystem::path& home,
                             std::chrono::seconds timeout = std::chrono::seconds(60));

std::filesystem::path driver_path();

// One input line: {"id":…,"cmd":…,"args":…}.
inline core::Json driver_call(const std::string& id, const std::string& cmd,
                              core::Json args = core::Json::object()) {
  return core::Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

}  // namespace velmo::testing
