#pragma once
// Runs the curl tool once, for benchmarks that compare themselves with it.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace velmo::bench {

struct ToolRun {
  double seconds = -1;  // negative when the run failed
  long peak_kib = 0;    // the tool's peak resident memory
};

// One run of `curl <args…>`: its wall time and peak memory.
inline ToolRun curl_tool_run(std::vector<std::string> args) {
  args.insert(args.begin(), "curl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {seconds, usage.ru_maxrss};
}

// Wall time of one run of `curl <args…>`, or a negative value when it failed.
inline double curl_tool_seconds(std::vector<std::string> args) {
  return curl_tool_run(std::move(args)).seconds;
}

// This process's peak resident memory so far.
inline long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace velmo::bench
