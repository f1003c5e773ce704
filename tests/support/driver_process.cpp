#include "driver_process.h"

#include "core/unique_fd.h"
#include "temp_dir.h"
#include "wait_until.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace velmo::testing {

using core::Json;

Json DriverRun::answer(const std::string& id) const {
  for (const auto& line : lines) {
    if (line.contains("id") && line["id"] == id) return line;
  }
  return nullptr;
}

std::vector<Json> DriverRun::host_calls(const std::string& port) const {
  std::vector<Json> out;
  for (const auto& line : lines) {
    if (line.contains("host") && line["host"] == port) out.push_back(line);
  }
  return out;
}

std::vector<Json> DriverRun::events() const {
  std::vector<Json> out;
  for (const auto& line : lines) {
    if (line.contains("event")) out.push_back(line);
  }
  return out;
}

std::filesystem::path driver_path() {
  return std::filesystem::path(VELMO_BINARY_DIR) / "tests/tools/ipc-driver/ipc-driver";
}

DriverRun run_driver(const std::vector<Json>& input, const std::filesystem::path& home,
                     std::chrono::seconds timeout) {
  std::filesystem::create_directories(home);
  const auto in_path = home / "driver-input.jsonl";
  {
    std::ofstream in(in_path);
    for (const auto& line : input) in << core::write_json(line) << '\n';
  }
  const core::UniqueFd in(::open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return {};
  return run_driver_reading(in.get(), home, timeout);
}

DriverRun run_driver_reading(int input_fd, const std::filesystem::path& home,
                             std::chrono::seconds timeout) {
  std::filesystem::create_directories(home);
  const auto out_path = home / "driver-output.jsonl";
  const auto err_path = home / "driver-stderr.txt";

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
    env_text.emplace_back(v);
  }
  for (const auto& [name, value] : home_environment(home)) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const std::string program = driver_path().string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  DriverRun run;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);

  int status = 0;
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    run.timed_out = true;
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);

  std::ifstream out(out_path);
  std::string text;
  while (std::getline(out, text)) {
    if (text.empty()) continue;
    auto parsed = core::parse_json_strict(text);
    run.lines.push_back(parsed ? *parsed : Json(text));
  }
  std::ifstream err(err_path);
  std::stringstream ss;
  ss << err.rdbuf();
  run.stderr_text = ss.str();
  return run;
}

}  // namespace velmo::testing
