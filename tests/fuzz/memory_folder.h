#pragma once
// A temporary folder in memory where there is a tmpfs: harnesses that write a file per input
// would otherwise spend their time on the disk.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_check.h"

namespace velmo::fuzz {

struct MemoryFolder {
  explicit MemoryFolder(const char* prefix) {
    namespace fs = std::filesystem;
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string name = (base / (std::string(prefix) + "-XXXXXX")).native();
    if (!::mkdtemp(name.data())) property_failed("a temporary folder", name);
    path = name;
  }
  ~MemoryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  MemoryFolder(const MemoryFolder&) = delete;
  MemoryFolder& operator=(const MemoryFolder&) = delete;

  std::filesystem::path path;
};

}  // namespace velmo::fuzz
