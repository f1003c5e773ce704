#pragma once

#include <stop_token>

namespace velmo::core {

// Goes up once and never down; shared by whoever may cancel a piece of work and the work itself.
// Every wait that takes its token ends when it goes up, so a cancel that comes while the work is
// busy ends its next wait at once, and a second cancel changes nothing.
class CancelFlag {
 public:
  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }
  // What the work's waits watch.
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

}  // namespace velmo::core
