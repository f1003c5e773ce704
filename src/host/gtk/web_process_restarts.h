#pragma once
// What follows an end of a window's web process. A page whose web process dies as it loads would
// otherwise start web processes (each with its sandbox) without end: after a few ends in a short
// time the reloads stop, and the page waits for the user's reload or for a pause, which doubles
// while every further reload dies at once.

#include <chrono>
#include <deque>
#include <optional>

namespace velmo::host::gtk {

class WebProcessRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kEndsToStop = 3;
  static constexpr std::chrono::seconds kShortTime{30};
  static constexpr std::chrono::seconds kFirstPause{60};
  static constexpr std::chrono::seconds kLongestPause{960};

  // Nothing: reload at once. Otherwise the reloads stop; the page is loaded again after the pause
  // given, or earlier at the user's word.
  std::optional<std::chrono::seconds> on_end(Clock::time_point now);
  // The page was loaded again after a stop, at the user's word or at the pause's end.
  void on_reload(Clock::time_point now);

 private:
  std::deque<Clock::time_point> ends_;  // the ends within the short time, oldest first
  bool stopped_ = false;
  Clock::time_point reloaded_{};
  std::chrono::seconds pause_ = kFirstPause;
};

}  // namespace velmo::host::gtk
