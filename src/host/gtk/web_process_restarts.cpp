#include "host/gtk/web_process_restarts.h"

#include <algorithm>

namespace velmo::host::gtk {

std::optional<std::chrono::seconds> WebProcessRestarts::on_end(Clock::time_point now) {
  if (stopped_) {
    // A reload after the stop that dies again at once: wait longer.
    if (now - reloaded_ < kShortTime) {
      pause_ = std::min(pause_ * 2, kLongestPause);
      return pause_;
    }
    stopped_ = false;
    pause_ = kFirstPause;
  }
  while (!ends_.empty() && now - ends_.front() >= kShortTime) ends_.pop_front();
  ends_.push_back(now);
  if (static_cast<int>(ends_.size()) < kEndsToStop) return std::nullopt;
  stopped_ = true;
  return pause_;
}

void WebProcessRestarts::on_reload(Clock::time_point now) {
  reloaded_ = now;
  ends_.clear();
}

}  // namespace velmo::host::gtk
