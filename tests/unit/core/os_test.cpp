/*
 * Checks the text made from system error numbers and the reading of a whole file into a string.
 */
#include "core/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace velmo::core {
namespace {

TEST(OsError, TextCarriesTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(98765), "Unknown error 98765 (os error 98765)");
}

TEST(OsError, LastErrorReadsErrno) {
  // The failing open sets errno to ENOENT, and nothing may run between it and the next call that
  // could change errno.
  ASSERT_EQ(::open("/nonexistent-dir-for-velmo-test/x", O_RDONLY), -1);
  EXPECT_EQ(last_os_error_text(), "No such file or directory (os error 2)");
}

TEST(WholeFile, ReadsFilesAndGivesNothingForWhatCannotBeRead) {
  velmo::testing::TempDir dir;
  const auto file = dir / "bytes";
  // The explicit length 4 keeps the NUL byte, which would otherwise end the string after "a".
  const std::string content = std::string("a\0b\n", 4) + std::string(70000, 'z');
  std::ofstream(file, std::ios::binary) << content;
  EXPECT_EQ(read_file_text(file), content);
  // A size of 0 in the file's status does not end the read.
  EXPECT_EQ(read_file_text("/proc/self/comm").value_or("").empty(), false);

  std::filesystem::create_directories(dir / "folder");
  // Failure is nullopt and not an empty string, so callers can tell it from an empty file.
  for (const auto& unreadable : {dir / "folder", dir / "missing"}) {
    EXPECT_EQ(read_file_text(unreadable), std::nullopt) << unreadable;
  }
}

}  // namespace
}  // namespace velmo::core
