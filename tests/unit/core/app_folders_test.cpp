// The program's folders from the environment's base folders: an unset, empty or relative value
// gives way to $HOME's default (none without an absolute HOME), and the cache folder stands in
// for a missing runtime folder.

#include "core/app_folders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scoped_environment.h"

namespace velmo::core {
namespace {

namespace fs = std::filesystem;

TEST(AppFolders, RelativeOrEmptyBaseFoldersFallBackToTheHomesAndTheCacheStandsInForRuntime) {
  struct Case {
    const char* name;
    std::optional<std::string> data, cache, runtime, home;
    std::optional<fs::path> data_folder, cache_folder, runtime_folder;
  } cases[] = {
      {"absolute", "/d", "/c", "/r", "/h", "/d/id", "/c/id", "/r/id"},
      {"relative", "rel/d", "rel/c", "rel/r", "/h", "/h/.local/share/id", "/h/.cache/id",
       "/h/.cache/id"},
      {"empty", "", "", "", "/h", "/h/.local/share/id", "/h/.cache/id", "/h/.cache/id"},
      {"unset", std::nullopt, "/c", std::nullopt, "/h", "/h/.local/share/id", "/c/id", "/c/id"},
      {"no home", "rel/d", std::nullopt, "/r", "rel/h", std::nullopt, std::nullopt, "/r/id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScopedEnvironment env({{"XDG_DATA_HOME", c.data},
                                          {"XDG_CACHE_HOME", c.cache},
                                          {"XDG_RUNTIME_DIR", c.runtime},
                                          {"HOME", c.home}});
    const AppFolders folders = app_folders_from_environment("id");
    EXPECT_EQ(folders.data, c.data_folder);
    EXPECT_EQ(folders.cache, c.cache_folder);
    EXPECT_EQ(folders.runtime, c.runtime_folder);
  }
}

}  // namespace
}  // namespace velmo::core
