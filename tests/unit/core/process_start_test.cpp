#include "core/process_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace velmo::core {
namespace {

namespace fs = std::filesystem;

bool is_dev_null(int fd) {
  struct stat st {
  }, null{};
  return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev &&
         S_ISCHR(st.st_mode);
}

// In a child of its own: the closed ones of 0 to 2 come back on /dev/null, an open one is left
// as it was, and the next file opened gets none of them.
TEST(StandardStreams, ClosedOnesAreOpenedOnDevNullAndOthersKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::initializer_list<int> closed_sets[] = {{0, 1, 2}, {2}, {0, 2}, {1}};
  for (const auto& closed : closed_sets) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>(closed)));
    EXPECT_EXIT(
        {
          // A pipe stands for whatever a launcher left open.
          int kept[2];
          if (::pipe(kept) != 0) ::_exit(10);
          for (int fd = 0; fd <= 2; ++fd) ::dup2(kept[1], fd);
          ::close(kept[0]);
          ::close(kept[1]);
          for (int fd : closed) ::close(fd);
          open_standard_streams();
          for (int fd = 0; fd <= 2; ++fd) {
            const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
            struct stat st {};
            if (::fstat(fd, &st) != 0) ::_exit(20 + fd);
            if (was_closed != is_dev_null(fd)) ::_exit(30 + fd);
            if (!was_closed && !S_ISFIFO(st.st_mode)) ::_exit(40 + fd);
            if (::fcntl(fd, F_GETFD) & FD_CLOEXEC) ::_exit(50 + fd);
          }
          const int next = ::open("/", O_RDONLY | O_CLOEXEC);
          ::_exit(next > 2 ? 0 : 60);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(HomeOfAnotherUser, NothingWhereNoOtherUsersHomeIsWrittenAsRoot) {
  velmo::testing::TempDir dir;
  const std::string missing = (dir / "missing").string();
  struct Case {
    const char* name;
    uid_t euid;
    const char* home;
  } cases[] = {
      {"root's own home", 0, "/"},
      {"no HOME", 0, nullptr},
      {"an empty HOME", 0, ""},
      {"a relative HOME", 0, "tmp"},
      {"a missing HOME", 0, missing.c_str()},
      {"another user than root", 1000, "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(home_of_another_user(c.euid, c.home), std::nullopt) << c.name;
  }
}

// Owned by another user, reached directly or through a link: the line names the home as given
// and its owner, by name where the system knows one.
TEST(HomeOfAnotherUser, AnotherUsersHomeEndsARootStartWithItsLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  velmo::testing::TempDir dir;
  const fs::path named = dir / "nobody", unnamed = dir / "unnamed", link = dir / "link";
  fs::create_directories(named);
  fs::create_directories(unnamed);
  ASSERT_EQ(::chown(named.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(unnamed.c_str(), 54321, 54321), 0);
  fs::create_directory_symlink(named, link);
  const auto line = [](const fs::path& home, const std::string& owner) {
    return "velmo: HOME (" + home.string() + ") belongs to " + owner +
           ": start the program as that user, not as root";
  };
  EXPECT_EQ(home_of_another_user(0, named.c_str()), line(named, "nobody"));
  EXPECT_EQ(home_of_another_user(0, unnamed.c_str()), line(unnamed, "uid 54321"));
  EXPECT_EQ(home_of_another_user(0, link.c_str()), line(link, "nobody"));
  // Run as that user, the home is the user's own.
  EXPECT_EQ(home_of_another_user(65534, named.c_str()), std::nullopt);
}

}  // namespace
}  // namespace velmo::core
