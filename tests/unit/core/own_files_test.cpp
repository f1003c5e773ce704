// Files of the program's own folders: opened beneath a folder with no link followed, never
// blocking, read within a bound, and created or deleted through descriptors.

#include "core/own_files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "core/os.h"
#include "core/temp_files.h"
#include "temp_dir.h"

namespace velmo::core {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An own folder with a file, a folder, a link to an outside file and a folder, and a FIFO;
// and that outside.
class OwnFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(own / "inner");
    fs::create_directories(outside);
    write(own / "inner" / "file", "inside");
    write(outside / "file", "secret");
    fs::create_symlink(outside / "file", own / "inner" / "link");
    fs::create_symlink(outside, own / "linked");
    ASSERT_EQ(::mkfifo((own / "inner" / "fifo").c_str(), 0600), 0);
    auto fd = open_own_folder(own);
    ASSERT_TRUE(fd);
    root = std::move(*fd);
  }

  velmo::testing::TempDir dir;
  const fs::path own = dir / "own";
  const fs::path outside = dir / "outside";
  UniqueFd root;
};

TEST_F(OwnFolder, OpensOnlyPlainNamesBeneathTheFolderByBothWays) {
  const struct {
    const char* relative;
    int error;  // 0: opens; -1: fails, the two ways with errors of their own
  } cases[] = {
      {"inner/file", 0},
      {"inner/link", ELOOP},
      {"linked/file", -1},  // a link on the way
      {"inner/../inner/file", EXDEV},
      {"/etc/passwd", EXDEV},
      {"inner//file", EXDEV},
      {"inner/missing", ENOENT},
  };
  using Open = std::function<std::expected<UniqueFd, int>(int, std::string_view, int)>;
  const std::pair<const char*, Open> ways[] = {
      {"openat2", [](int d, std::string_view r, int f) { return open_beneath(d, r, f); }},
      {"walk", [](int d, std::string_view r, int f) { return open_beneath_by_walk(d, r, f); }},
  };
  for (const auto& [way, open] : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way) + " " + c.relative);
      auto fd = open(root.get(), c.relative, O_RDONLY);
      if (c.error == 0) {
        ASSERT_TRUE(fd) << fd.error();
        EXPECT_EQ(read_bounded(fd->get(), 100), "inside");
      } else {
        ASSERT_FALSE(fd);
        if (c.error > 0) {
          EXPECT_EQ(fd.error(), c.error);
        }
      }
    }
  }
  // The folder itself: a link at its name is refused, links among its parents are followed.
  fs::create_symlink(own, dir / "own-link");
  EXPECT_FALSE(open_own_folder(dir / "own-link"));
  fs::create_directory_symlink(dir.path(), dir / "parent-link");
  EXPECT_TRUE(open_own_folder(dir / "parent-link" / "own"));
  EXPECT_TRUE(open_own_folder(dir / "made" / "deeper", {.make = true, .replace_other = true}));
  EXPECT_TRUE(fs::is_directory(dir / "made" / "deeper"));
}

TEST_F(OwnFolder, ReadsRegularFilesWithinTheirCapAndNothingElse) {
  write(own / "inner" / "big", std::string(1000, 'x'));
  fs::create_symlink("/dev/zero", own / "inner" / "zero");
  const struct {
    const char* relative;
    std::size_t cap;
    std::optional<std::string> read;
  } cases[] = {
      {"inner/file", 6, "inside"},
      {"inner/file", 5, std::nullopt},  // past the cap it is unreadable
      {"inner/big", 1000, std::string(1000, 'x')},
      {"inner/big", 999, std::nullopt},
      {"inner/link", 100, std::nullopt},
      {"inner/zero", 100, std::nullopt},
      {"inner/fifo", 100, std::nullopt},  // and it does not wait for a writer
      {"inner", 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(read_own_file(root.get(), c.relative, c.cap), c.read);
    EXPECT_EQ(read_own_file(own / c.relative, c.cap), c.read);
  }
  const auto bytes = read_own_file<std::vector<std::uint8_t>>(own / "inner" / "file", 100);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "inside");
  // Beneath a folder no folder on the way may be a link; by path they may.
  EXPECT_EQ(read_own_file(root.get(), "linked/file", 100), std::nullopt);
  EXPECT_EQ(read_own_file(own / "linked" / "file", 100), "secret");
}

TEST_F(OwnFolder, CreatesWritesAndDeletesWithoutReachingThroughALink) {
  const UniqueFd inner(::openat(root.get(), "inner", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(inner);

  auto fresh = create_fresh_at(inner.get(), "link", 0644);
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_TRUE(write_all(fresh->get(), std::string_view("fresh")));
  EXPECT_FALSE(fs::is_symlink(own / "inner" / "link"));
  EXPECT_EQ(read(own / "inner" / "link"), "fresh");
  fs::create_directory(own / "inner" / "taken");
  auto taken = create_fresh_at(inner.get(), "taken", 0644);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "File exists (os error 17)");

  fs::create_symlink(outside / "file", own / "inner" / "replaced");
  const std::string text = "replaced";
  ASSERT_TRUE(
      replace_file_at(inner.get(), "replaced",
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  EXPECT_FALSE(fs::is_symlink(own / "inner" / "replaced"));
  EXPECT_EQ(read(own / "inner" / "replaced"), "replaced");

  {
    auto temp = TempFolder::create_in(root.get(), own, "job");
    ASSERT_TRUE(temp) << temp.error();
    EXPECT_EQ(temp->path().parent_path(), own);
    EXPECT_EQ(fs::status(temp->path()).permissions() & fs::perms::all, fs::perms::owner_all);
    write(temp->path() / "output", "made by a program");
    fs::create_symlink(outside, temp->path() / "to-outside");
    std::error_code ec;
    EXPECT_TRUE(fs::exists(temp->path() / "output", ec));
  }
  EXPECT_EQ(folder_names(root.get())->size(), 2u);  // inner and linked: nothing of the job's

  fs::create_directories(own / "inner" / "deep" / "er");
  write(own / "inner" / "deep" / "er" / "file", "x");
  fs::create_symlink(outside, own / "inner" / "deep" / "to-outside");
  remove_tree_at(root.get(), "inner");
  remove_tree_at(root.get(), "linked");
  EXPECT_FALSE(fs::exists(own / "inner"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(own / "linked")));
  EXPECT_EQ(read(outside / "file"), "secret");
}

// What the desktop host's own folders ask of the opener: made private (their missing parents
// made too), tightened when loose, and a link or a file at the name replaced only when asked.
TEST_F(OwnFolder, OpenerOptionsMakeTightenAndReplace) {
  const OwnFolderOptions private_one{.make = true, .mode = 0700, .private_to_user = true};
  ASSERT_TRUE(open_own_folder(dir / "missing" / "private", private_one));
  EXPECT_EQ(fs::status(dir / "missing" / "private").permissions() & fs::perms::all,
            fs::perms::owner_all);
  ASSERT_TRUE(open_own_folder(dir / "private", private_one));
  ::chmod((dir / "private").c_str(), 0755);
  ASSERT_TRUE(open_own_folder(dir / "private", private_one));
  EXPECT_EQ(fs::status(dir / "private").permissions() & fs::perms::all, fs::perms::owner_all);

  const OwnFolderOptions replacing{.make = true, .mode = 0700, .replace_other = true};
  fs::create_directory_symlink(outside, dir / "was-link");
  EXPECT_FALSE(open_own_folder(dir / "was-link", private_one));
  EXPECT_TRUE(fs::is_symlink(dir / "was-link"));
  write(dir / "was-file", "x");
  for (const char* name : {"was-link", "was-file"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(open_own_folder(dir / name, replacing));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / name)));
    EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_EQ(read(outside / "file"), "secret");
  ASSERT_TRUE(open_own_folder(dir / "new" / "deeper", replacing));
  EXPECT_TRUE(fs::is_directory(dir / "new" / "deeper"));
}

// Whatever holds the name of one of the program's own folders, the folder is made afresh there
// and nothing outside is touched; a folder it cannot open is left as it is.
TEST_F(OwnFolder, EnsuringAFolderReplacesWhateverElseHoldsItsName) {
  fs::create_directory(outside / "folder");
  write(outside / "folder" / "kept", "secret");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"nothing", [](const fs::path&) {}},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
      {"a link to a folder",
       [&](const fs::path& at) { fs::create_directory_symlink(outside / "folder", at); }},
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(outside / "file", at); }},
      {"a link to nothing", [&](const fs::path& at) { fs::create_symlink(outside / "none", at); }},
      {"a file", [](const fs::path& at) { write(at, "in the way"); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(n++);
    c.plant(own / name);
    auto at = open_folder_at(root.get(), name, {.make = true, .replace_other = true});
    ASSERT_TRUE(at) << os_error_text(at.error());
    write(own / name / "new", "ours");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(own / name)));
    auto by_path = open_own_folder(dir / "made" / name, {.make = true, .replace_other = true});
    ASSERT_TRUE(by_path) << os_error_text(by_path.error());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "made" / name)));
  }
  EXPECT_EQ(read(outside / "file"), "secret");
  EXPECT_EQ(read(outside / "folder" / "kept"), "secret");
  EXPECT_FALSE(fs::exists(outside / "folder" / "new"));
  EXPECT_FALSE(fs::exists(outside / "none"));

  // A link among the parents of a path is the user's choice and is followed.
  fs::create_directory_symlink(outside / "folder", dir / "moved");
  ASSERT_TRUE(
      open_own_folder(dir / "moved" / "deeper" / "own", {.make = true, .replace_other = true}));
  EXPECT_TRUE(fs::is_directory(outside / "folder" / "deeper" / "own"));
}

// Checked in a child that ends with 0, or names the first check that failed.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::_Exit(1);
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) fail("lstat");
  return status.st_mode & 07777;
}

// A folder of the user's own whose mode shuts the user out (chmod 000) is given its owner's bits
// back by every way of opening one, and then opened; a link to such a folder is never followed
// to mend what it names, and another user's folder is left as it is. As a user the kernel holds
// to the modes: root's run checks as an unprivileged user, in a child.
[[noreturn]] void check_shut_folders(const fs::path& dir) {
  if (::geteuid() == 0) {
    if (::chown(dir.c_str(), 65534, 65534) != 0) fail("chown");
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      fail("cannot become an unprivileged user");
    }
  }
  const fs::path shut = dir / "shut";
  const OwnFolderOptions plain{};
  const OwnFolderOptions replacing{.make = true, .replace_other = true};
  const OwnFolderOptions private_one{.make = true, .mode = 0700, .private_to_user = true};
  for (const auto* options : {&plain, &replacing, &private_one}) {
    if (::mkdir(shut.c_str(), 0755) != 0 || ::chmod(shut.c_str(), 0) != 0) fail("mkdir");
    auto opened = open_own_folder(shut, *options);
    if (!opened) fail("a shut folder of the user's own was not opened");
    if (mode_of(shut) != 0700) fail("a shut folder did not get its owner's bits back");
    if (::rmdir(shut.c_str()) != 0) fail("rmdir");
  }
  const UniqueFd parent(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (::mkdir(shut.c_str(), 0750) != 0 || ::chmod(shut.c_str(), 050) != 0) fail("mkdir");
  if (!open_folder_at(parent.get(), "shut")) fail("open_folder_at left a shut folder shut");
  if (mode_of(shut) != 0750) fail("the group's and others' bits were changed");
  if (::chmod(shut.c_str(), 0) != 0) fail("chmod");
  if (!open_folder_at(parent.get(), "shut", replacing)) fail("replacing left it shut");

  const fs::path target = dir / "target";
  if (::mkdir(target.c_str(), 0) != 0) fail("mkdir");
  if (::symlink(target.c_str(), (dir / "link").c_str()) != 0) fail("symlink");
  if (open_own_folder(dir / "link")) fail("a link was followed");
  if (!open_own_folder(dir / "link", replacing)) fail("a link was not replaced");
  if (mode_of(target) != 0) fail("what a link names was changed");

  // Root's own folder, shut to anyone else.
  if (::geteuid() != 0 && ::access("/root", X_OK) != 0) {
    const mode_t before = mode_of("/root");
    const auto theirs = open_own_folder("/root");
    if (theirs || theirs.error() != EACCES) fail("another user's folder was opened");
    if (mode_of("/root") != before) fail("another user's folder was changed");
  }
  std::_Exit(0);
}

TEST_F(OwnFolder, AnOwnFolderThatShutsItsOwnerOutIsGivenItsModeBack) {
  EXPECT_EXIT(check_shut_folders(dir.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmo::core
