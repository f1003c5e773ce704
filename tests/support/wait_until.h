#pragma once
// The one way tests wait: poll a condition until it holds or a deadline passes. The limits are
// generous because CI may run on a small, loaded machine; a condition that holds ends the wait at
// the next poll.

#include <chrono>
#include <thread>

namespace velmo::testing {

inline constexpr std::chrono::milliseconds kPollInterval{10};

// True once `done()` held; false when `limit` passed first (after one last look).
template <typename Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval = kPollInterval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace velmo::testing
