// The program's folders from the environment's base folders: an unset, empty or relative value
// gives way to $HOME's default (none without an absolute HOME), the cache folder stands in for a
// missing or unusable runtime folder, and the instance folder is the state folder's, per machine.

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
  const std::string machine = this_machines_instance_name();
  const fs::path home_instance = fs::path("/h/.local/state/id") / machine;
  struct Case {
    const char* name;
    std::optional<std::string> data, cache, runtime, home;
    std::optional<fs::path> data_folder, cache_folder, runtime_folder, instance_folder;
  } cases[] = {
      {"absolute", "/d", "/c", r, "/h", "/d/id", "/c/id", r_id, home_instance},
      {"relative", "rel/d", "rel/c", "rel/r", "/h", "/h/.local/share/id", "/h/.cache/id",
       "/h/.cache/id", home_instance},
      {"empty", "", "", "", "/h", "/h/.local/share/id", "/h/.cache/id", "/h/.cache/id",
       home_instance},
      {"unset", std::nullopt, "/c", std::nullopt, "/h", "/h/.local/share/id", "/c/id", "/c/id",
       home_instance},
      // Without a state folder the instance stays where a runtime folder is.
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
// the other user's. Neither is used: the cache folder stands in. The instance's lock and socket
// are beneath the state folder whatever the runtime folder is, so every start finds one lock.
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
    EXPECT_EQ(folders.instance, fs::path("/s/id") / this_machines_instance_name());
  }
}

// The machine's id and host name are outside input: only a well-formed one names the folder,
// and nothing in either can lead out of the state folder.
TEST(AppFolders, TheInstanceFolderIsNamedAfterTheMachine) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::optional<std::string> machine_id, host_name;
    std::string folder;
  } cases[] = {
      {"an id", id, "box", "instance-" + id},
      {"an id and its line break", id + "\n", "box", "instance-" + id},
      {"no id", std::nullopt, "Box.example", "instance-host-box.example"},
      {"an id not yet made", "uninitialized\n", "box", "instance-host-box"},
      {"an id too short", id.substr(1), "box", "instance-host-box"},
      {"an id too long", id + "0", "box", "instance-host-box"},
      {"an id in capitals", "0123456789ABCDEF0123456789ABCDEF", "box", "instance-host-box"},
      {"an id with two line breaks", id + "\n\n", "box", "instance-host-box"},
      {"an id with a slash", "0123456789abcdef/123456789abcdef", "box", "instance-host-box"},
      {"a host name with a slash", std::nullopt, "../box", "instance"},
      {"a host name beginning with a dot", std::nullopt, ".box", "instance"},
      {"a host name of a dot pair", std::nullopt, "..", "instance"},
      {"a host name with a space", std::nullopt, "my box", "instance"},
      {"an empty host name", std::nullopt, "", "instance"},
      {"a host name of the longest length", std::nullopt, std::string(64, 'b'),
       "instance-host-" + std::string(64, 'b')},
      {"a host name too long", std::nullopt, std::string(65, 'b'), "instance"},
      {"neither", std::nullopt, std::nullopt, "instance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(instance_folder_name(c.machine_id, c.host_name), c.folder);
  }
  EXPECT_TRUE(this_machines_instance_name().starts_with("instance"));
}

// The first file with a well-formed id names the folder: systemd's file reads "uninitialized"
// until the system has booted once, while D-Bus's copy may hold the id already.
TEST(AppFolders, TheFirstWellFormedMachineIdNamesTheInstanceFolder) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string other = "fedcba9876543210fedcba9876543210";
  const std::optional<std::string> missing;
  const struct {
    const char* name;
    std::optional<std::string> first, second;
    std::string folder;
  } cases[] = {
      {"both ids", id + "\n", other + "\n", "instance-" + id},
      {"the first missing", missing, other + "\n", "instance-" + other},
      {"the first empty", "", other, "instance-" + other},
      {"the first not yet made", "uninitialized\n", other + "\n", "instance-" + other},
      {"the first ill-formed", "0123456789ABCDEF0123456789ABCDEF\n", other, "instance-" + other},
      {"the second not yet made", id, "uninitialized\n", "instance-" + id},
      {"the first a folder", std::string("/folder"), other, "instance-" + other},
      {"neither made", "uninitialized\n", "uninitialized\n", "instance-host-box"},
      {"neither there", missing, missing, "instance-host-box"},
      {"the second empty", "uninitialized\n", "", "instance-host-box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto place = [&](const char* name, const std::optional<std::string>& text) {
      const fs::path path = dir / name;
      if (text == "/folder")
        fs::create_directory(path);
      else if (text)
        std::ofstream(path) << *text;
      return path.string();
    };
    const std::string first = place("machine-id", c.first), second = place("dbus-id", c.second);
    const char* const files[] = {first.c_str(), second.c_str()};
    EXPECT_EQ(instance_name_from(files, "box"), c.folder);
  }
}

}  // namespace
}  // namespace velmo::core
