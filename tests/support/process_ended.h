#pragma once
// Whether a process stopped running: it is gone, or a zombie left for its new parent to reap.

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>

#include "wait_until.h"

namespace velmo::testing {

// True once the process no longer runs; false when it still ran after `limit`.
inline bool process_ended(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return wait_until(
      [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        return text.substr(text.rfind(')') + 2, 1) == "Z";
      },
      limit);
}

}  // namespace velmo::testing
