// The settings file's form and reading rules, and the settings command on the real start-up.

#include <gtest/gtest.h>

#include <filesystem>

#include "hosted_app.h"
#include "media_fixtures.h"
#include "native_media/media_service.h"
#include "native_media/media_settings.h"

namespace velmo::native_media {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::write_json;
using fixtures::read_file;
using fixtures::write_file;

// Checks the text form of the settings, the rules for reading them from a file, and the command
// that stores them. Reading is forgiving: a file that cannot be accepted gives the defaults, and a
// size outside the limits is moved to the nearest one. The command is stricter and refuses
// malformed arguments, then saves the file and updates the settings held by the service. Switching
// proxies off also reaches into the shared map of entries. The file text is compared exactly,
// including its two-space indent and the absence of a final line break.
TEST(MediaSettings, FileHasItsFourLinesExactly) {
  EXPECT_EQ(settings_file_text(Settings{false, 536870912}),
            "{\n  \"proxiesEnabled\": false,\n  \"maxCacheBytes\": 536870912\n}");
  EXPECT_EQ(write_json(serialize_media_settings(5368709120, true)),
            R"({"proxiesEnabled":true,"maxCacheBytes":5368709120})");
}

// A size that is an integer but out of range is clamped, whereas a value of the wrong kind rejects
// the whole file: with "maxCacheBytes": -1 or 1e9, the valid "proxiesEnabled": false is lost too
// and the default true returns.
TEST(MediaSettings, FileReadingTable) {
  velmo::testing::TempDir dir;
  const Settings defaults{};
  // An array is read by position and may stop early, so "[false]" keeps the default size, but a
  // third element is refused. White space around the value is accepted; other text after it, or a
  // byte order mark before it, is not.
  const struct {
    const char* text;  // nullptr: no file
    Settings expected;
  } cases[] = {
      {nullptr, defaults},
      {"", defaults},
      {R"({"maxCacheBytes": 1})", {true, kMinCacheBytes}},
      {R"({"maxCacheBytes": 10000000000000})", {true, kMaxCacheBytes}},
      {R"({"proxiesEnabled": false, "maxCacheBytes": -1})", defaults},
      {R"({"proxiesEnabled": false, "maxCacheBytes": 1e9})", defaults},
      {R"({"proxiesEnabled": "no"})", defaults},
      {R"( {"maxCacheBytes": 1073741824, "proxiesEnabled": false, "other": [1]} )",
       {false, 1073741824}},
      {"[false]", {false, kDefaultMaxCacheBytes}},
      {"[]", defaults},
      {"[true, 1073741824]", {true, 1073741824}},
      {"[true, 1073741824, 3]", defaults},
      {R"({"proxiesEnabled": false, "proxiesEnabled": false})", defaults},
      {R"({"maxCacheBytes": 1073741824, "maxCacheBytes": 1073741824})", defaults},
      // Only the record's own keys count; what it ignores is not read further.
      {R"({"x": {"a": 1, "a": 2}, "proxiesEnabled": false})", {false, kDefaultMaxCacheBytes}},
      {R"({"x": 1, "proxiesEnabled": false, "x": [{"b": 0, "b": 0}]})",
       {false, kDefaultMaxCacheBytes}},
      {R"({"proxiesEnabled": false} x)", defaults},
      {"{\"proxiesEnabled\": false}\n\t \r\n", {false, kDefaultMaxCacheBytes}},
      {"\xEF\xBB\xBF{\"proxiesEnabled\": false}", defaults},
      {"true", defaults},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / "native-media.json";
    // Removed before each case, so that the null case really finds no file.
    fs::remove(path);
    if (c.text) write_file(path, c.text);
    EXPECT_EQ(load_media_settings(path), c.expected) << (c.text ? c.text : "(missing)");
  }
  // A folder where the file belongs cannot be read as one.
  fs::create_directories(dir / "folder.json" / "inside");
  // An unreadable path is treated like a missing file and gives the defaults.
  EXPECT_EQ(load_media_settings(dir / "folder.json"), defaults);
}

// A kill while the settings were saved leaves their temporary file; loading them removes those of
// the settings file and nothing else, also where the configuration folder is a link.
TEST(MediaSettings, LoadingRemovesTheFilesStaleTemporariesOnly) {
  velmo::testing::TempDir dir;
  fs::create_directories(dir / "kept-elsewhere");
  fs::create_directory_symlink(dir / "kept-elsewhere", dir / "linked");
  // A temporary's name is "native-media.", 32 lower-case hex digits and ".tmp".
  const std::string hex(32, 'c');
  for (const fs::path& folder : {dir / "real", dir / "linked"}) {
    SCOPED_TRACE(folder);
    const fs::path settings = folder / "native-media.json";
    write_file(settings, R"({"proxiesEnabled": false})");
    // The name alone decides: one holds a broken beginning and the other is empty, and both must
    // go.
    const fs::path stale[] = {
        write_file(folder / ("native-media." + hex + ".tmp"), "{"),
        write_file(folder / ("native-media." + std::string(32, '0') + ".tmp"), "")};
    // Each of these misses the pattern in one way: another stem, 31 digits instead of 32,
    // upper-case digits, a further suffix, or a different naming scheme.
    const fs::path kept[] = {
        write_file(folder / ("other." + hex + ".tmp"), "{"),
        write_file(folder / ("native-media." + std::string(31, 'c') + ".tmp"), "{"),
        write_file(folder / ("native-media." + std::string(32, 'C') + ".tmp"), "{"),
        write_file(folder / ("native-media." + hex + ".tmp.bak"), "{"),
        write_file(folder / ("." + std::string("native-media.json.") + hex + ".velmo-part"), "{")};
    const fs::path outside = write_file(dir / "outside", "kept");
    const fs::path link = folder / ("native-media." + std::string(32, 'd') + ".tmp");
    // The link's name fits the pattern exactly, but it is not a regular file, so neither it nor
    // the file it points to may be touched.
    fs::create_symlink(outside, link);
    // This load does the removal and must still return the stored settings.
    EXPECT_EQ(load_media_settings(settings), (Settings{false, kDefaultMaxCacheBytes}));
    for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    // Looks at the link itself; an existence check would follow it and report on its target.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(outside), "kept");
  }
}

class SettingsCommand : public ::testing::Test {
 protected:
  fs::path settings_file() const {
    return home.path() / ".config/ai.tarnex.velmo/native-media.json";
  }

  // Comes before the app so that the app's configuration folder lies inside the temporary home.
  velmo::testing::TempHome home;
  velmo::testing::HostedApp hosted;
};

TEST_F(SettingsCommand, StoresClampedValuesAndTheFileReadsBack) {
  // A size of 0 rises to the minimum of 536870912, and 600000000000 falls to the maximum of
  // 536870912000. The last case passes the settings as an array, which the command accepts by
  // position as the file does.
  const struct {
    Json argument;
    Json answer;
  } cases[] = {
      {Json{{"proxiesEnabled", false}, {"maxCacheBytes", 0}},
       Json{{"proxiesEnabled", false}, {"maxCacheBytes", 536870912}}},
      // A missing member takes its default, not the previous value.
      {Json{{"proxiesEnabled", true}},
       Json{{"proxiesEnabled", true}, {"maxCacheBytes", 5368709120}}},
      {Json::array({false, 600000000000}),
       Json{{"proxiesEnabled", false}, {"maxCacheBytes", 536870912000}}},
  };
  for (const auto& c : cases) {
    auto answer = hosted.invoke("native_media_settings_set", Json{{"settings", c.argument}});
    ASSERT_TRUE(answer.ok()) << answer.value;
    EXPECT_EQ(answer.value, c.answer);
    // The answer, the saved file and the service's copy must agree, so clamping has to happen
    // before the values are stored in either place.
    const Settings back = load_media_settings(settings_file());
    EXPECT_EQ(serialize_media_settings(back.max_cache_bytes, back.proxies_enabled), c.answer);
    auto service = media_service(hosted.app());
    ASSERT_TRUE(service);
    const Settings now = media_settings_snapshot(**service);
    EXPECT_EQ(serialize_media_settings(now.max_cache_bytes, now.proxies_enabled), c.answer);
  }
  // No temporary file is left beside the settings.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(settings_file().parent_path()))
    ++files;
  // After three saves only the settings file is there.
  EXPECT_EQ(files, 1u);
}

TEST_F(SettingsCommand, RefusesMalformedArgumentsBeforeTheBodyRuns) {
  // The size 2.5e9 is a whole number but written as floating point, and that is enough to refuse
  // it. The others are a negative size, a number in place of a boolean, an array with one element
  // too many, and a plain string.
  for (const Json& bad : {Json{{"maxCacheBytes", 2.5e9}}, Json{{"maxCacheBytes", -1}},
                          Json{{"proxiesEnabled", 1}}, Json::array({true, 1, 2}), Json("yes")}) {
    auto answer = hosted.invoke("native_media_settings_set", Json{{"settings", bad}});
    ASSERT_TRUE(answer.err()) << bad;
    EXPECT_NE(answer.value.dump().find("settings"), std::string::npos) << answer.value;
  }
  // Had the command's body run, it would have saved the file; its absence shows that the refusal
  // came first.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SettingsCommand, AFailedSaveChangesNothingInMemory) {
  // A file in place of the folder makes the save fail whatever the settings are.
  write_file(settings_file().parent_path(), "a file where the configuration folder belongs");
  auto answer =
      hosted.invoke("native_media_settings_set", Json{{"settings", {{"proxiesEnabled", false}}}});
  ASSERT_TRUE(answer.err());
  EXPECT_EQ(answer.value["code"], "io");
  EXPECT_TRUE(
      answer.value["message"].get<std::string>().starts_with("settings could not be saved: "))
      << answer.value;
  EXPECT_TRUE(answer.value["message"].get<std::string>().ends_with(")")) << answer.value;
  auto service = media_service(hosted.app());
  ASSERT_TRUE(service);
  // The defaults still have proxies on although the command asked for off, so memory may change
  // only after the save has succeeded.
  EXPECT_EQ(media_settings_snapshot(**service), Settings{});
}

TEST_F(SettingsCommand, SwitchingProxiesOffCancelsQueuedProxiesAndForgetsTheWish) {
  auto service = media_service(hosted.app());
  ASSERT_TRUE(service);
  // The entries differ only in the state of the proxy; both carry the wish for one.
  MediaAssetEntry queued, ready;
  queued.asset.proxy = MediaJobState::queued();
  queued.proxy_wanted = true;
  ready.asset.proxy = MediaJobState::ready();
  ready.proxy_wanted = true;
  {
    // The lock is held for this block only. The command below needs the same lock to change the
    // entries and would wait forever if it were still held here.
    auto assets = (*service)->assets.lock();
    (*assets)->emplace(fixtures::key_of('a'), queued);
    (*assets)->emplace(fixtures::key_of('b'), ready);
  }
  ASSERT_TRUE(
      hosted.invoke("native_media_settings_set", Json{{"settings", {{"proxiesEnabled", false}}}})
          .ok());
  // Kept until the end of the test, because the references below point into the locked map.
  auto assets = (*service)->assets.lock();
  const auto& a = (*assets)->at(fixtures::key_of('a'));
  const auto& b = (*assets)->at(fixtures::key_of('b'));
  // Only the queued proxy has work to cancel; the finished one is left alone. The wish is cleared
  // on both, so neither entry still asks for a proxy.
  EXPECT_TRUE(a.cancel->cancelled());
  EXPECT_FALSE(b.cancel->cancelled());
  EXPECT_FALSE(a.proxy_wanted);
  EXPECT_FALSE(b.proxy_wanted);
}

}  // namespace
}  // namespace velmo::native_media
