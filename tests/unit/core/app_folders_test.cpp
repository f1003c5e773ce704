// The program's folders from the environment's base folders: an unset, empty or relative value
// gives way to $HOME's default (none without an absolute HOME), and the cache folder stands in
// for a missing or unusable runtime folder.

#include "core/app_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "scoped_environment.h"
#include "temp_dir.h"

namespace velmo::core {
namespace {

namespace fs = std::filesystem;

TEST(AppFolders, RelativeOrEmptyBaseFoldersFallBackToTheHomesAndTheCacheStandsInForRuntime) {
  testing::TempDir run("velmo-run");
  const std::string r = run.path().string();
  const fs::path r_id = run / "id";
  struct Case {
    const char* name;
    std::optional<std::string> data, cache, runtime, home;
    std::optional<fs::path> data_folder, cache_folder, runtime_folder, instance_folder;
  } cases[] = {
      {"absolute", "/d", "/c", r, "/h", "/d/id", "/c/id", r_id, r_id},
      {"relative", "rel/d", "rel/c", "rel/r", "/h", "/h/.local/share/id", "/h/.cache/id",
       "/h/.cache/id", "/h/.local/state/id/instance"},
      {"empty", "", "", "", "/h", "/h/.local/share/id", "/h/.cache/id", "/h/.cache/id",
       "/h/.local/state/id/instance"},
      {"unset", std::nullopt, "/c", std::nullopt, "/h", "/h/.local/share/id", "/c/id", "/c/id",
       "/h/.local/state/id/instance"},
      {"no home", "rel/d", std::nullopt, r, "rel/h", std::nullopt, std::nullopt, r_id, r_id},
      {"no home, no runtime", "rel/d", "/c", std::nullopt, "rel/h", std::nullopt, "/c/id", "/c/id",
       "/c/id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScopedEnvironment env({{"XDG_DATA_HOME", c.data},
                                          {"XDG_CACHE_HOME", c.cache},
                                          {"XDG_STATE_HOME", std::nullopt},
                                          {"XDG_RUNTIME_DIR", c.runtime},
                                          {"HOME", c.home}});
    const AppFolders folders = app_folders_from_environment("id");
    EXPECT_EQ(folders.data, c.data_folder);
    EXPECT_EQ(folders.cache, c.cache_folder);
    EXPECT_EQ(folders.runtime, c.runtime_folder);
    EXPECT_EQ(folders.instance, c.instance_folder);
  }
}

// A terminal left from an ended login names a runtime folder that is gone; after `su` it names
// the other user's. Neither is used: the cache folder stands in, and the instance's lock and
// socket go beneath the state folder, which cache cleaners leave alone.
TEST(AppFolders, ARuntimeFolderThatIsNoUsableFolderOfThisUserCountsAsNone) {
  testing::TempDir dir("velmo-run");
  fs::create_directories(dir / "mine");
  fs::create_directories(dir / "theirs");
  std::ofstream(dir / "file") << "x";
  fs::create_directory_symlink(dir / "mine", dir / "link to mine");
  fs::create_directory_symlink(dir / "gone", dir / "link to gone");
  // Root owns whatever it makes: the other user's folder is given away; as anyone else, the
  // system's root folder is another user's.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  }
  fs::create_directories(dir / "shut");
  ::chmod((dir / "shut").c_str(), 0500);
  struct Case {
    const char* name;
    fs::path runtime;
    bool usable;
  } cases[] = {
      {"an existing folder of this user", dir / "mine", true},
      {"a link to one", dir / "link to mine", true},
      {"gone", dir / "gone", false},
      {"a link to a folder that is gone", dir / "link to gone", false},
      {"a file", dir / "file", false},
      {"another user's", root ? dir / "theirs" : fs::path("/"), false},
      // Root may write where the mode says no.
      {"not writable", dir / "shut", root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usable_runtime_base(c.runtime), c.usable);
    const testing::ScopedEnvironment env({{"XDG_CACHE_HOME", "/c"},
                                          {"XDG_STATE_HOME", "/s"},
                                          {"XDG_RUNTIME_DIR", c.runtime.string()},
                                          {"HOME", "/h"}});
    const AppFolders folders = app_folders_from_environment("id");
    EXPECT_EQ(folders.runtime, c.usable ? c.runtime / "id" : fs::path("/c/id"));
    EXPECT_EQ(folders.instance, c.usable ? c.runtime / "id" : fs::path("/s/id/instance"));
  }
}

}  // namespace
}  // namespace velmo::core
