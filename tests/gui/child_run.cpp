/*
 * Prepares a child's environment, captures the output of shell commands and drains a running
 * child's two pipes into strings until a condition holds. The strings are appended to and pipes
 * that reach their end stay closed in the child, so successive waits on one child carry on from
 * each other.
 */
#include "child_run.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace velmo::gui {

// Names are compared with their "=", so setting "PATH" leaves "PATH_X" alone. A name in both lists
// ends up set, because the new values are added last.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (const auto& entry : core::current_environment()) {
    bool replaced = false;
    for (const auto& [name, value] : set) replaced = replaced || entry.starts_with(name + "=");
    for (const auto& name : unset) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

bool read_until(core::ChildProcess& child, std::string& out, std::string& err,
                const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // A pipe already closed has a negative descriptor, which poll skips. The 100 ms timeout lets
    // `done` and the limit be looked at while the child is silent.
    pollfd fds[2] = {{child.stdout_pipe.get(), POLLIN, 0}, {child.stderr_pipe.get(), POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0) return false;
    std::string* into[2] = {&out, &err};
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0) continue;
      // A hang-up may come without POLLIN; the read then returns 0, which closes the pipe.
      if (fds[i].revents & (POLLIN | POLLHUP)) {
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) into[i]->append(buffer, static_cast<std::size_t>(n));
        if (n == 0) (i == 0 ? child.stdout_pipe : child.stderr_pipe).reset();
      }
      open = open || (i == 0 ? child.stdout_pipe : child.stderr_pipe);
    }
    // The last bytes read may have met the condition, so it is asked once more.
    if (!open) return done();
  }
  return true;
}

bool read_until_reported(core::ChildProcess& child, std::string& out, std::string& err,
                         const std::string& check, std::chrono::seconds limit) {
  // Matches compact JSON only, with no space after the colon. A report already in `out` ends the
  // wait at once.
  const std::string reported = "\"check\":\"" + check + "\"";
  return read_until(
      child, out, err, [&] { return out.find(reported) != std::string::npos; }, limit);
}

}  // namespace velmo::gui
