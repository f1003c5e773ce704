#pragma once
// Child processes: started from an argument vector (never through a shell) with an explicit
// environment, close-on-exec pipes and a process group of their own, then killed and reaped.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/os.h"
#include "core/process_tree.h"
#include "core/unique_fd.h"

namespace velmo::core {

// The niceness of a low-priority child, so long encodes leave the desktop responsive.
inline constexpr int kLowPriorityNice = 10;

// closed: the child starts without that descriptor, as a launcher that closes it leaves it.
enum class Stdio { null, pipe, inherit, closed };

struct SpawnOptions {
  std::filesystem::path program;  // run as given; never looked up along PATH
  std::vector<std::string> args;  // after argv[0], which is the program path
  std::vector<std::string> env;   // "NAME=value" entries: the child's whole environment
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::pipe;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::pipe;
  bool low_priority = false;  // at kLowPriorityNice
  int pass_fd = -1;           // when set, the child's descriptor 3
};

// The program's own environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// Only the named variables that are set here, in the order given.
std::vector<std::string> environment_pass_list(std::span<const std::string_view> names);

// The program does not die of a write to a closed pipe: the writer sees EPIPE instead.
// Idempotent; spawning calls it.
void ignore_sigpipe();

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed with its tree and reaped, so none outlives its owner.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes asked for (empty otherwise); callers move them out.
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;

  // Without waiting: the wait status once the child ended, nothing while it runs, or errno.
  std::expected<std::optional<int>, int> try_wait();
  // Blocks until the child ended; its wait status (or errno).
  std::expected<int, int> wait();

  // SIGKILL to the child's process group and to every descendant found under it, also those
  // that moved to a group or session of their own. Does not reap.
  void kill_tree();
  // SIGKILL to the process group only (usable after the child was reaped: what it left behind).
  void kill_group();

 private:
  friend std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options);
  pid_t pid_ = -1;
  bool reaped_ = true;
};

// Exit code of a wait status; -1 when the child was ended by a signal.
int exit_code_of(int wait_status);

// Starts the child in a process group of its own, with default signal dispositions and an empty
// signal mask. Failure: the system's error text.
std::expected<ChildProcess, std::string> spawn_process(const SpawnOptions& options);

}  // namespace velmo::core
