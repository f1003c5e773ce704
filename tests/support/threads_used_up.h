#pragma once
// No thread can start while this lives: the user's process limit is lowered below what the user
// already runs, so pthread_create fails with EAGAIN as it does when a runaway build took every
// process slot. Root is not bound by that limit, so as root the process first becomes "nobody",
// for good: use it only in a child process (a death test's statement, for example).

#include <sys/resource.h>
#include <unistd.h>

namespace velmo::testing {

class ThreadsUsedUp {
 public:
  ThreadsUsedUp() {
    if (::geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      ok_ = ::setresgid(kNobody, kNobody, kNobody) == 0 &&
            ::setresuid(kNobody, kNobody, kNobody) == 0;
    }
    ::getrlimit(RLIMIT_NPROC, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = 1;  // this process alone reaches it
    ok_ = ok_ && ::setrlimit(RLIMIT_NPROC, &lowered) == 0;
  }
  ~ThreadsUsedUp() { give_back(); }
  ThreadsUsedUp(const ThreadsUsedUp&) = delete;
  ThreadsUsedUp& operator=(const ThreadsUsedUp&) = delete;

  // False when the shortage could not be made.
  bool ok() const { return ok_; }
  // Threads can start again.
  void give_back() { ::setrlimit(RLIMIT_NPROC, &previous_); }

 private:
  rlimit previous_{};
  bool ok_ = true;
};

}  // namespace velmo::testing
