#pragma once
// Where test programs find the job shim. It is built beside the program, not beside them, so
// ctest names it in VELMO_JOB_SHIM, which the test programs and what they start (the ipc driver
// among them) inherit. Only test code reads the variable; the program looks beside itself.

#include <string_view>

namespace velmo::testing {

inline constexpr std::string_view JOB_SHIM_VARIABLE = "VELMO_JOB_SHIM";

// Hands $VELMO_JOB_SHIM to the child runner; without the variable the runner looks beside the
// running program, as the program does.
void use_job_shim_from_environment();

}  // namespace velmo::testing
