#pragma once
// The job shim for benchmarks of the engine's runs: they run from their own folders, not beside
// the shim, so they are told where it is, and their runs go through it as the program's do.

#include <cstdio>

#include "core/child_runner.h"

namespace velmo::bench {

// False, with a line on standard error, when the shim is not there.
inline bool use_job_shim(const char* shim) {
  core::use_job_shim(shim);
  if (core::find_job_shim()) return true;
  std::fprintf(stderr, "the job shim was not found at %s\n", shim);
  return false;
}

}  // namespace velmo::bench
