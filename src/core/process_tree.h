#pragma once
// A process's descendants read from /proc, and a way to freeze them all before they are killed.
// No dependency beyond the C library: the job shim links this alone.

#include <sys/types.h>

#include <vector>

namespace velmo::core {

// Every process whose chain of parents leads to `pid` (not `pid` itself), read from /proc.
std::vector<pid_t> descendant_processes(pid_t pid);

// SIGSTOP to every descendant of `root` (not `root` itself), walked again until no new one shows
// up, so that none forks while the tree is being ended. The stopped processes.
std::vector<pid_t> stop_descendants(pid_t root);

}  // namespace velmo::core
