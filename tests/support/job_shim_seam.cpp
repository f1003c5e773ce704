#include "job_shim_seam.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/child_runner.h"

namespace velmo::testing {

void use_job_shim_from_environment() {
  // The name's view is of a literal, so it ends in a NUL.
  const char* set = std::getenv(JOB_SHIM_VARIABLE.data());
  core::use_job_shim(set && *set ? std::optional<std::filesystem::path>(set) : std::nullopt);
}

}  // namespace velmo::testing
