#pragma once
// Runs tests/tools/ipc-driver as a child process over a script of input lines and collects the
// JSON lines it prints, for black-box tests.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// The driver as a file of its own in `folder` (a hard link, else a copy): what lies beside it, a
// renderer runtime or none, is then the test's, while the built driver's folder is shared.
std::filesystem::path driver_in(const std::filesystem::path& folder);

struct DriverOptions {
  std::filesystem::path program = driver_path();
  // RLIMIT_DATA of the driver (and so of its children), bytes.
  std::optional<std::uint64_t> data_limit;
};

// The driver as a running child whose input the test writes line by line, so that a line can wait
// for a condition the test sees (a peer's request, an event). The output goes to
// driver-output.jsonl in `home`, as with run_driver. The input closes with finish() or the end of
// the session.
class DriverSession {
 public:
  explicit DriverSession(const std::filesystem::path& home, DriverOptions options = {});
  ~DriverSession();
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  bool started() const { return pid_ > 0; }
  void send(const core::Json& line);
  // The complete output lines so far.
  std::vector<core::Json> lines() const;
  // The first output line that passes `test`, waiting for it at most `guard`.
  std::optional<core::Json> wait_for(const std::function<bool(const core::Json&)>& test,
                                     std::chrono::seconds guard = std::chrono::seconds(60)) const;
  // The answer line of invocation `id`, or null after the guard.
  core::Json wait_for_answer(const std::string& id) const;
  // Closes the input and collects the run as run_driver does; killed after `timeout`.
  DriverRun finish(std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int input_ = -1;
  bool finished_ = false;
};

// One input line: {"id":…,"cmd":…,"args":…}.
inline core::Json driver_call(const std::string& id, const std::string& cmd,
                              core::Json args = core::Json::object()) {
  return core::Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

}  // namespace velmo::testing
