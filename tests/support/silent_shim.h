#pragma once
// A stand-in for the job shim that starts nothing and never reports its start: it writes its pid
// to `pid_file` and waits, holding the report's descriptor, until it is ended.

#include <filesystem>
#include <fstream>
#include <string>

namespace velmo::testing {

inline std::filesystem::path write_silent_shim(const std::filesystem::path& folder,
                                               const std::filesystem::path& pid_file,
                                               const std::string& then = "exec sleep 600") {
  const auto shim = folder / "silent-shim";
  std::ofstream(shim) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\n" << then << "\n";
  std::filesystem::permissions(shim, std::filesystem::perms::owner_all);
  return shim;
}

}  // namespace velmo::testing
