#pragma once
// A descriptor shortage for one scope: the table is filled up to a lowered limit, so that the next
// descriptor the process asks for is refused with EMFILE. Everything is given back at the end.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace velmo::testing {

// UBSan's vptr check opens a pipe to probe the memory of each object type it meets for the first
// time; with the table full that probe fails and it reports a sound object as corrupt. Our asan
// preset carries UBSan, so a shortage can only be shown without it.
inline constexpr bool kSanitizerNeedsSpareDescriptors =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = std::min<rlim_t>(previous_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    refusal_ = errno;
  }
  ~DescriptorsUsedUp() {
    for (const int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &previous_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  // What the last open answered: EMFILE once the table is full.
  int refusal() const { return refusal_; }

 private:
  rlimit previous_{};
  std::vector<int> held_;
  int refusal_ = 0;
};

}  // namespace velmo::testing
