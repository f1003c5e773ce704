// velmo-job-shim: the parent of one job's child. As a child subreaper it adopts whatever the
// child leaves behind (a new session, a double fork), and when the child ends, when it is told
// to stop (SIGTERM) or when the program that started it goes away, it kills and reaps every one
// of them. Then it ends the way the child ended: the same exit code, or death by the same signal.
//
// Usage: velmo-job-shim <parent pid> <nice> <program> [arguments...]; the child inherits the
// shim's standard streams, environment, working folder and priority. Descriptor 3 reports the
// start: closed empty once the child runs, or the decimal errno of a failed start.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/process_tree.h"

extern char** environ;

namespace {

constexpr int kStatusFd = 3;
constexpr int kNotStarted = 127;

void write_text(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The streams belong to the child alone: a child that closes its input must make the writer see
// a broken pipe, and the readers' end of file must not wait for this process.
void let_go_of_stdio() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0) {
      ::dup2(null, fd);
    } else {
      ::close(fd);
    }
  }
  if (null > 2) ::close(null);
}

// This process's children as the kernel lists them; nothing when the list cannot be read.
std::optional<std::vector<pid_t>> own_children() {
  const std::string self = std::to_string(::getpid());
  std::ifstream file("/proc/" + self + "/task/" + self + "/children");
  if (!file) return std::nullopt;
  std::vector<pid_t> out;
  for (pid_t p = 0; file >> p;) out.push_back(p);
  return out;
}

// Kills every descendant and reaps every child until none is left; the child's wait status
// when it is among them. The whole tree is walked again only when a child shows up that was not
// killed yet: what the killed leave behind is theirs and killed already.
void end_everything(pid_t child, int& child_status, bool& child_reaped) {
  std::set<pid_t> killed;
  for (;;) {
    int status = 0;
    pid_t reaped = ::waitpid(-1, &status, WNOHANG);
    if (reaped == 0) {
      const auto children = own_children();
      const bool unseen =
          !children || std::ranges::any_of(*children, [&](pid_t p) { return !killed.contains(p); });
      if (unseen) {
        for (pid_t p : velmo::core::stop_descendants(::getpid())) {
          ::kill(p, SIGKILL);
          killed.insert(p);
        }
      }
      reaped = ::waitpid(-1, &status, 0);
    }
    if (reaped == child) {
      child_status = status;
      child_reaped = true;
    }
    if (reaped < 0 && errno == ECHILD) return;
  }
}

[[noreturn]] void end_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  // The signal is relayed, not a crash of this process: no core file.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // a signal whose default is not to end a process
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return kNotStarted;
  const pid_t parent = static_cast<pid_t>(std::strtol(argv[1], nullptr, 10));
  if (const int nice = std::atoi(argv[2]); nice != 0) ::setpriority(PRIO_PROCESS, 0, nice);

  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Sent when the thread that spawned this process ends. The runner's thread waits for this
  // process for the whole run, so it ends only with the program (or when the run is over).
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent ended before the line above: nothing will send the signal.
  bool stop = ::getppid() != parent;
  ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_USEVFORK);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, argv[3], nullptr, &attr, argv + 3, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    write_text(kStatusFd, std::to_string(rc));
    return kNotStarted;
  }
  ::close(kStatusFd);
  let_go_of_stdio();

  int child_status = 0;
  bool child_reaped = false;
  while (!stop && !child_reaped) {
    siginfo_t info{};
    if (::sigwaitinfo(&watched, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) {
      stop = true;
      break;
    }
    // Signals of a kind merge: reap every child that has ended, adopted ones too.
    for (;;) {
      int status = 0;
      const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
      if (reaped <= 0) break;
      if (reaped == child) {
        child_status = status;
        child_reaped = true;
      }
    }
  }
  end_everything(child, child_status, child_reaped);
  end_like(child_status);  // reaped by now: waiting ended only when no child was left
}
