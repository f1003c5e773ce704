// The watched folder through the ipc driver: real files appear, move and link in a temporary home
// while the driver waits.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver_process.h"
#include "driver_script.h"
#include "hosted_app.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace driver_script;

TEST(WatchDriver, OnlyNewNonEmptyRegularFilesOfTheFolderAreAnnounced) {
  testing::TempHome home;
  const fs::path driver_home = home.path() / "driver";
  const fs::path work = fs::weakly_canonical(home.path()) / "work";
  const fs::path watched = work / "watched";
  const fs::path outside = write_file(work / "outside/moved.png", "moved in");
  const fs::path secret = write_file(work / "outside/secret.key", "private");
  write_file(watched / "before.dat", "renamed inside");
  const fs::path not_folder = write_file(work / "file.txt", "x");

  const auto watch = [](const std::string& id, Json path) {
    return call(id, "set_watch_folder", {{"path", std::move(path)}});
  };
  const auto read = [](const std::string& id, const fs::path& path) {
    return call(id, "read_local_media", {{"path", path.string()}, {"maxBytes", 100}});
  };
  BackgroundDriver driver(
      {watch("again", watched.string()), await("again"), watch("watch", watched.string()),
       await("watch"), sleep_ms(3000), read("read-new", watched / "new.png"),
       read("read-link", watched / "link.png"), watch("stop", nullptr), await("stop"),
       sleep_ms(2000), watch("blank", " \t"), watch("file", not_folder.string() + " "),
       watch("missing", (work / "missing").string()), call("absent", "set_watch_folder")},
      driver_home);
  ASSERT_TRUE(driver.wait_for_answer("watch"));
  write_file(watched / "new.png", "complete");
  write_file(watched / "empty.png", "");
  write_file(watched / ".new.png.0123.velmo-part", "partial");
  fs::create_directory(watched / "sub");
  write_file(watched / "sub/inner.png", "inner");
  fs::rename(outside, watched / "moved.png");
  fs::rename(watched / "before.dat", watched / "renamed.png");
  fs::create_symlink(secret, watched / "link.png");
  ASSERT_TRUE(driver.wait_for_answer("stop"));
  write_file(watched / "late.png", "after the stop");
  const auto r = driver.finish();
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;

  std::vector<std::string> announced;
  for (const auto& event : r.events()) {
    if (event["event"] != "watched-file") continue;
    EXPECT_EQ(event["target"], "main");
    announced.push_back(event["payload"].get<std::string>());
  }
  std::ranges::sort(announced);
  EXPECT_EQ(announced, (std::vector<std::string>{(watched / "moved.png").string(),
                                                 (watched / "new.png").string()}));
  // An announced file is readable for the page; a link's target never is.
  EXPECT_EQ(r.answer("read-new")["ok_b64"], b64_of("complete"));
  EXPECT_EQ(r.answer("read-link")["err"]["code"], "not_registered");
  for (const char* id : {"again", "watch", "stop", "blank", "absent"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(r.answer(id)["ok"], nullptr);
  }
  EXPECT_EQ(r.answer("file")["err"], "not a folder: " + not_folder.string() + " ");
  EXPECT_EQ(r.answer("missing")["err"], "not a folder: " + (work / "missing").string());
}

}  // namespace
}  // namespace velmo
