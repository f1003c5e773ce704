// The media engine's table commands through the ipc driver, with a seeded cache in a temporary
// home.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "driver_process.h"
#include "temp_dir.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using core::Json;

using testing::driver_call;

void write_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MediaDriver, SettingsOverviewClearAndCancelAnswerAsThePageExpects) {
  testing::TempDir home("velmo-media-home");
  const fs::path root = home / ".cache/ai.tarnex.velmo/editor-media";
  const fs::path settings = home / ".config/ai.tarnex.velmo/native-media.json";
  const std::string a(64, 'a'), b(64, 'b');
  write_file(root / "proxy" / (a + ".mp4"), 1000);
  write_file(root / "analysis" / (a + ".jpg"), 200);
  write_file(root / "image" / (b + "-512.png"), 30);
  write_file(root / "work" / (b + ".src"), 5000);  // emptied at start, never counted
  write_file(root / "proxy" / "notes.txt", 7);     // not a cache file

  const auto run = testing::run_driver(
      {
          driver_call("before", "native_media_overview"),
          driver_call("set", "native_media_settings_set",
                      Json{{"settings", {{"proxiesEnabled", false}, {"maxCacheBytes", 1}}}}),
          driver_call("bad-set", "native_media_settings_set",
                      Json{{"settings", {{"maxCacheBytes", 1.5}}}}),
          driver_call("cancel-bad", "native_media_cancel", Json{{"url", "not a url"}}),
          driver_call("cancel-one", "native_media_cancel",
                      Json{{"url", "https://cdn.example.com/a.mp4"}}),
          driver_call("cancel-all", "native_media_cancel"),
          driver_call("cancel-null", "native_media_cancel", Json{{"url", nullptr}}),
          driver_call("clear", "native_media_clear"),
          Json{{"control", "await"}, {"id", "clear"}},
          driver_call("after", "native_media_overview"),
      },
      home.path());
  ASSERT_FALSE(run.timed_out) << run.stderr_text;

  EXPECT_EQ(run.answer("before")["ok"],
            (Json{{"assets", Json::array()},
                  {"settings", {{"proxiesEnabled", true}, {"maxCacheBytes", 5368709120}}},
                  {"cacheBytes", 1230}}));
  EXPECT_EQ(run.answer("set")["ok"],
            (Json{{"proxiesEnabled", false}, {"maxCacheBytes", 536870912}}));
  EXPECT_EQ(read_file(settings),
            "{\n  \"proxiesEnabled\": false,\n  \"maxCacheBytes\": 536870912\n}");
  ASSERT_TRUE(run.answer("bad-set")["err"].is_string()) << run.answer("bad-set");
  EXPECT_TRUE(run.answer("bad-set")["err"].get<std::string>().starts_with(
      "invalid args `settings` for command `native_media_settings_set`"));
  EXPECT_EQ(run.answer("cancel-bad")["err"],
            (Json{{"code", "invalid_url"}, {"message", "not a valid URL"}}));
  for (const char* id : {"cancel-one", "cancel-all", "cancel-null"}) {
    EXPECT_TRUE(run.answer(id).contains("ok")) << id << run.answer(id);
    EXPECT_EQ(run.answer(id)["ok"], nullptr) << id;
  }
  EXPECT_EQ(run.answer("clear")["ok"], (Json{{"evictedKeys", 2}, {"remainingBytes", 0}}));
  EXPECT_EQ(run.answer("after")["ok"]["cacheBytes"], 0);
  EXPECT_EQ(run.answer("after")["ok"]["settings"],
            (Json{{"proxiesEnabled", false}, {"maxCacheBytes", 536870912}}));
  EXPECT_FALSE(fs::exists(root / "work" / (b + ".src")));
  EXPECT_TRUE(fs::exists(root / "proxy" / "notes.txt"));
  EXPECT_TRUE(run.events().empty());
}

// A settings file that cannot be read gives the defaults; a save that cannot replace it answers
// the system's text and keeps the settings in memory.
TEST(MediaDriver, ASettingsPathThatIsAFolderReadsAsTheDefaultsAndRefusesTheSave) {
  testing::TempDir home("velmo-media-settings-folder");
  const fs::path settings = home / ".config/ai.tarnex.velmo/native-media.json";
  fs::create_directories(settings / "inside");
  const Json defaults{{"proxiesEnabled", true}, {"maxCacheBytes", 5368709120}};

  const auto run = testing::run_driver(
      {
          driver_call("before", "native_media_overview"),
          driver_call("set", "native_media_settings_set",
                      Json{{"settings", {{"proxiesEnabled", false}}}}),
          driver_call("after", "native_media_overview"),
      },
      home.path());
  ASSERT_FALSE(run.timed_out) << run.stderr_text;
  EXPECT_EQ(run.answer("before")["ok"]["settings"], defaults) << run.answer("before");
  EXPECT_EQ(run.answer("set")["err"],
            (Json{{"code", "io"},
                  {"message", "settings could not be saved: Is a directory (os error 21)"}}));
  EXPECT_EQ(run.answer("after")["ok"]["settings"], defaults) << run.answer("after");
  EXPECT_TRUE(fs::is_directory(settings / "inside"));
}

TEST(MediaDriver, EveryTableCommandAnswersNoCacheDirectoryWithoutAHome) {
  testing::TempDir home("velmo-media-nohome");
  // A relative HOME leaves the application without a cache folder. It is taken from inside the
  // temporary folder, so that the run leaves nothing where the test was started.
  const fs::path started_in = fs::current_path();
  fs::current_path(home.path());
  const auto run = testing::run_driver(
      {driver_call("o", "native_media_overview"), driver_call("c", "native_media_clear"),
       driver_call("x", "native_media_cancel")},
      "relative-home");
  fs::current_path(started_in);
  ASSERT_FALSE(run.timed_out) << run.stderr_text;
  for (const char* id : {"o", "c", "x"}) {
    EXPECT_EQ(run.answer(id)["err"], (Json{{"code", "io"}, {"message", "no cache directory"}}))
        << id;
  }
}

}  // namespace
}  // namespace velmo
