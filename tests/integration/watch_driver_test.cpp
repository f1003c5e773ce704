// The watched folder through the ipc driver: real files appear, move and link in a temporary home
// while the driver waits for the test's next lines. Every check of a new name runs on one
// scheduler in the order the names came, so the announcement of a file made last shows that
// every name before it has been judged.

#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "driver_process.h"
#include "driver_script.h"
#include "hosted_app.h"
#include "wait_until.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace driver_script;

// Polls until the driver has announced `path`.
bool announced_by(const BackgroundDriver& driver, const fs::path& path) {
  return testing::wait_until(
      [&] {
        return std::ranges::any_of(driver.output(), [&](const Json& line) {
          return line.contains("event") && line["event"] == "watched-file" &&
                 line["payload"] == path.string();
        });
      },
      // Generous: under the sanitizers thousands of queued checks may run first.
      std::chrono::seconds(120));
}

TEST(WatchDriver, OnlyNewNonEmptyRegularFilesOfTheFolderAreAnnounced) {
  testing::TempHome home;
  const fs::path driver_home = home.path() / "driver";
  const fs::path work = fs::weakly_canonical(home.path()) / "work";
  const fs::path watched = work / "watched";
  const fs::path other = work / "other";
  const fs::path outside = write_file(work / "outside/moved.png", "moved in");
  const fs::path secret = write_file(work / "outside/secret.key", "private");
  write_file(watched / "before.dat", "renamed inside");
  const fs::path not_folder = write_file(work / "file.txt", "x");
  fs::create_directories(other);

  const auto watch = [](const std::string& id, Json path) {
    return call(id, "set_watch_folder", {{"path", std::move(path)}});
  };
  const auto read = [](const std::string& id, const fs::path& path) {
    return call(id, "read_local_media", {{"path", path.string()}, {"maxBytes", 100}});
  };
  BackgroundDriver driver(
      {watch("again", watched.string()), await("again"), watch("watch", watched.string())},
      driver_home);
  const auto announced = [&](const fs::path& path) { return announced_by(driver, path); };
  ASSERT_TRUE(driver.wait_for_answer("watch")) << "no answer to the watch";
  write_file(watched / "new.png", "complete");
  write_file(watched / "empty.png", "");
  write_file(watched / ".new.png.0123.velmo-part", "partial");
  fs::create_directory(watched / "sub");
  write_file(watched / "sub/inner.png", "inner");
  fs::rename(outside, watched / "moved.png");
  fs::rename(watched / "before.dat", watched / "renamed.png");
  fs::create_symlink(secret, watched / "link.png");
  write_file(watched / "last.png", "made last");
  ASSERT_TRUE(announced(watched / "last.png")) << "no announcement of the file made last";

  driver.send({read("read-new", watched / "new.png"), read("read-link", watched / "link.png"),
               watch("stop", nullptr)});
  ASSERT_TRUE(driver.wait_for_answer("stop")) << "no answer to the stop";
  write_file(watched / "late.png", "after the stop");
  // A file made later in another watched folder: once it is announced, a check of the late
  // file would have run too.
  driver.send({watch("other", other.string())});
  ASSERT_TRUE(driver.wait_for_answer("other")) << "no answer to the watch of the other folder";
  write_file(other / "mark.png", "after the late file");
  ASSERT_TRUE(announced(other / "mark.png")) << "no announcement in the other folder";

  driver.send({watch("blank", " \t"), watch("file", not_folder.string() + " "),
               watch("missing", (work / "missing").string()), call("absent", "set_watch_folder")});
  const auto r = driver.finish();
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;

  std::vector<std::string> all;
  for (const auto& event : r.events()) {
    if (event["event"] != "watched-file") continue;
    EXPECT_EQ(event["target"], "main");
    all.push_back(event["payload"].get<std::string>());
  }
  std::ranges::sort(all);
  EXPECT_EQ(all, (std::vector<std::string>{
                     (other / "mark.png").string(), (watched / "last.png").string(),
                     (watched / "moved.png").string(), (watched / "new.png").string()}));
  // An announced file is readable for the page; a link's target never is.
  EXPECT_EQ(r.answer("read-new")["ok_b64"], b64_of("complete"));
  EXPECT_EQ(r.answer("read-link")["err"]["code"], "not_registered");
  for (const char* id : {"again", "watch", "stop", "other", "blank", "absent"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(r.answer(id)["ok"], nullptr);
  }
  EXPECT_EQ(r.answer("file")["err"], "not a folder: " + not_folder.string() + " ");
  EXPECT_EQ(r.answer("missing")["err"], "not a folder: " + (work / "missing").string());
}

TEST(WatchDriver, ANameSwappedWithALinkNeverMakesTheLinkTargetReadable) {
  testing::TempHome home;
  const fs::path work = fs::weakly_canonical(home.path()) / "work";
  // A little deep, so that resolving a name step by step leaves room for a swap to land.
  fs::path watched = work / "watched";
  for (int i = 0; i < 10; ++i) watched /= "d";
  const fs::path secret = write_file(work / "private/secret.key", "private");
  const fs::path file = write_file(watched / "new.png", "public");
  const fs::path inside = watched / "inside.lnk";
  const fs::path outside = work / "private/outside.lnk";
  fs::create_symlink(secret, inside);
  fs::create_symlink(secret, outside);
  BackgroundDriver driver({call("watch", "set_watch_folder", {{"path", watched.string()}})},
                          home.path() / "driver");
  ASSERT_TRUE(driver.wait_for_answer("watch")) << "no answer to the watch";

  // The writer exchanges the file with a link outside the folder, so that every return of the
  // file is a new name to check, then with a link inside it, which adds no name, while the
  // checks run. Bounded, so that the events (two for each exchange with the link outside, four
  // for each inside) fit the kernel's default queue of 16384 even if the watcher reads none
  // meanwhile: a full queue drops what follows, the file made last among them.
  const auto exchange = [](const fs::path& a, const fs::path& b) {
    ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  };
  constexpr int kReturns = 3000;
  constexpr int kInsideExchanges = 500;
  for (int i = 0; i < 2 * kReturns; ++i) exchange(file, outside);
  for (int i = 0; i < kInsideExchanges; ++i) exchange(file, inside);
  // Checked after every return, as the checks run in the order the names came.
  const fs::path last = write_file(watched / "last.png", "made last");
  ASSERT_TRUE(announced_by(driver, last)) << "no announcement of the file made last";

  driver.send({call("secret", "read_local_media", {{"path", secret.string()}, {"maxBytes", 100}}),
               call("last", "read_local_media", {{"path", last.string()}, {"maxBytes", 100}})});
  const auto r = driver.finish();
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.answer("secret")["err"]["code"], "not_registered");
  EXPECT_EQ(r.answer("last")["ok_b64"], b64_of("made last"));
}

}  // namespace
}  // namespace velmo
