// shim-lookup: prints the job shim the program's own lookup finds, or an empty line.

#include <cstdio>

#include "core/child_runner.h"

int main() {
  const auto shim = velmo::core::find_job_shim();
  std::printf("%s\n", shim ? shim->c_str() : "");
  return 0;
}
