/*
 * Starts the driver with posix_spawn, feeds it JSON lines on standard input and reads its answers
 * back from files in the home folder. Scripted runs and live sessions share one path: spawn_driver
 * sets up environment and output, then collect waits for the end and parses what was written. The
 * input has to be in the file actions before spawn_driver runs. Since answers arrive through a
 * file, a live session polls by reading that file again from the start. collect reaps the process,
 * so a pid may be handed to it just once.
 */
#include "driver_process.h"

#include "core/unique_fd.h"
#include "temp_dir.h"
#include "wait_until.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

extern char** environ;

namespace velmo::testing {

using core::Json;

// The first matching line wins when an id was answered twice.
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

// The folder must not hold an ipc-driver yet: the link would fail on the taken name, and
// copy_file, which does not overwrite by default, would then throw.
std::filesystem::path driver_in(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto own = folder / "ipc-driver";
  std::error_code ec;
  std::filesystem::create_hard_link(driver_path(), own, ec);
  if (ec) std::filesystem::copy_file(driver_path(), own);
  return own;
}

namespace {

std::filesystem::path output_path(const std::filesystem::path& home) {
  return home / "driver-output.jsonl";
}
std::filesystem::path stderr_path(const std::filesystem::path& home) {
  return home / "driver-stderr.txt";
}

// The driver with HOME and XDG_* in `home`, its output and errors into files there; `actions`
// already give it its input. -1 when it could not start.
pid_t spawn_driver(const std::filesystem::path& home, posix_spawn_file_actions_t& actions,
                   const DriverOptions& options = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Inherited values are dropped rather than overridden, because a name that stands twice in an
    // environment commonly resolves to its first entry.
    if (v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
    env_text.emplace_back(v);
  }
  for (const auto& [name, value] : home_environment(home)) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers are taken after env_text has reached its final size; growing it later would move
  // the strings and leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto out_path = output_path(home);
  const auto err_path = stderr_path(home);
  // The child opens these files itself, so this process holds no descriptor for them. Truncating
  // keeps lines of an earlier run in the same home from being taken for new ones.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const std::string program = options.program.string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) return -1;
  if (options.data_limit) {
    // Set at once, while the driver only starts: what it maps later counts against it.
    const rlimit limit{*options.data_limit, *options.data_limit};
    if (::prlimit(pid, RLIMIT_DATA, &limit, nullptr) != 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // The child was killed and reaped first, so the caller sees the same -1 as for a failed
      // start and no zombie remains.
      return -1;
    }
  }
  return pid;
}

std::vector<Json> read_output_lines(const std::filesystem::path& home) {
  std::vector<Json> lines;
  std::ifstream out(output_path(home));
  std::string text;
  // A line still being written has no line feed yet; it is read the next time.
  while (std::getline(out, text) && !out.eof()) {
    if (text.empty()) continue;
    // A line that is not strict JSON, or that repeats a key, is kept as a JSON string of its raw
    // text, so a test can see it instead of missing it.
    auto parsed = core::parse_json_strict(text, core::DuplicateKeys::refuse);
    lines.push_back(parsed ? *parsed : Json(text));
  }
  return lines;
}

// Waits for the driver's end (killing it at `deadline`) and reads what it wrote.
DriverRun collect(const std::filesystem::path& home, pid_t pid,
                  std::chrono::steady_clock::time_point deadline) {
  DriverRun run;
  int status = 0;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // With WNOHANG waitpid answers 0 while the driver runs and its pid once it is reaped, which also
  // fills in status.
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    run.timed_out = true;
  }
  // An end by signal, including the kill above, leaves exit_code at -1.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.lines = read_output_lines(home);
  std::ifstream err(stderr_path(home));
  std::stringstream ss;
  ss << err.rdbuf();
  run.stderr_text = ss.str();
  return run;
}

}  // namespace

DriverRun run_driver(const std::vector<Json>& input, const std::filesystem::path& home,
                     std::chrono::seconds timeout) {
  std::filesystem::create_directories(home);
  const auto in_path = home / "driver-input.jsonl";
  {
    // The inner scope closes the stream, so the whole script is on disk before the file is opened
    // for reading.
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 does not carry close-on-exec, so the driver keeps its input
  // although run_driver opened the original with O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  const pid_t pid = spawn_driver(home, actions);
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) return {};
  return collect(home, pid, std::chrono::steady_clock::now() + timeout);
}

DriverSession::DriverSession(const std::filesystem::path& home, DriverOptions options)
    : home_(home) {
  std::filesystem::create_directories(home_);
  // A socket rather than a pipe: a write after the driver's end fails instead of raising SIGPIPE.
  int fds[2];
  // Close-on-exec keeps the driver from inheriting this process's end; holding a copy of it, the
  // driver would never see its input end. On failure pid_ stays -1 and started() answers false.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  pid_ = spawn_driver(home_, actions, options);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  input_ = fds[1];
}

DriverSession::~DriverSession() {
  // Without an explicit finish() this can block for its default timeout of 60 seconds before the
  // driver is killed.
  if (!finished_) finish();
}

void DriverSession::send(const Json& line) {
  const std::string text = core::write_json(line) + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    // The socket may take less than was offered: of 10 bytes with 4 taken, the next turn sends the
    // remaining 6. Errors other than EINTR end the call silently, and the test notices by the
    // answer that does not come.
    const ssize_t n = ::send(input_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<Json> DriverSession::lines() const {
  return read_output_lines(home_);
}

std::optional<Json> DriverSession::wait_for(const std::function<bool(const Json&)>& test,
                                            std::chrono::seconds guard) const {
  std::optional<Json> found;
  wait_until(
      [&] {
        // Each poll looks at the output from its beginning, so a line printed before this call
        // also satisfies the test.
        for (const Json& line : lines()) {
          if (test(line)) {
            found = line;
            return true;
          }
        }
        return false;
      },
      guard);
  return found;
}

Json DriverSession::wait_for_answer(const std::string& id) const {
  return wait_for([&](const Json& line) { return line.contains("id") && line["id"] == id; })
      .value_or(nullptr);
}

DriverRun DriverSession::finish(std::chrono::seconds timeout) {
  finished_ = true;
  // Closing the socket is the end of input that lets the driver finish; it has to come before the
  // wait in collect.
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  if (pid_ < 0) return {};
  // The exchange forgets the pid before it is reaped, so a second finish() returns an empty run
  // instead of waiting on or killing a foreign process.
  return collect(home_, std::exchange(pid_, -1), std::chrono::steady_clock::now() + timeout);
}

}  // namespace velmo::testing
