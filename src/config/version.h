#pragma once
// The program's one version: the application's version, the service's client context and the
// user agent of guarded fetches all read it (the package build checks it against its own).

#include <string_view>

#define VELMO_PROGRAM_VERSION "0.1.11"

namespace velmo::config {

inline constexpr std::string_view kProgramVersion = VELMO_PROGRAM_VERSION;
inline constexpr std::string_view kUserAgent = "velmo-desktop/" VELMO_PROGRAM_VERSION;

}  // namespace velmo::config
