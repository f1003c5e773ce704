#pragma once
// The stack size of the calling thread, for tests of the threads the program starts.

#include <pthread.h>

#include <cstddef>

namespace velmo::testing {

// 0 when it cannot be read.
inline std::size_t current_thread_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* base = nullptr;
  std::size_t size = 0;
  const bool read = pthread_attr_getstack(&attr, &base, &size) == 0;
  pthread_attr_destroy(&attr);
  return read ? size : 0;
}

}  // namespace velmo::testing
