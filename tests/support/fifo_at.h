#pragma once
// A FIFO where a program's own file belongs, and a call that must not wait on it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <thread>

#include "wait_until.h"

namespace velmo::testing {

inline bool make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  return ::mkfifo(path.c_str(), 0600) == 0;
}

// True when `call` returned within a guard. A call still waiting on the FIFO at `fifo` then is
// let go by a writer that opens and closes it, so that the test fails instead of hanging.
inline bool returns_despite_fifo(const std::filesystem::path& fifo,
                                 const std::function<void()>& call) {
  std::atomic<bool> done{false};
  std::jthread caller([&] {
    call();
    done = true;
  });
  const bool returned = wait_until([&] { return done.load(); }, std::chrono::seconds(20));
  // Without O_NONBLOCK this would wait for a reader; with it, it opens only beside one.
  const bool let_go = wait_until(
      [&] {
        if (done) return true;
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return done.load();
      },
      std::chrono::seconds(20));
  if (!let_go) {
    // Its thread cannot be joined, and the test would hang on it.
    std::fprintf(stderr, "a call waiting on the FIFO %s was not let go\n", fifo.c_str());
    std::terminate();
  }
  return returned;
}

}  // namespace velmo::testing
