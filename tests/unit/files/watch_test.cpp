// The watched folder on the real start-up and the headless host, with a real folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "core/json.h"
#include "file_fixtures.h"
#include "files/watch.h"
#include "hosted_app.h"

namespace velmo::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::TempDir;
using fixtures::write_file;

std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

TEST(WatchedFolder, ManyNewFilesShareOneCheckingThreadAndEachIsAnnouncedOnce) {
  testing::TempHome home;
  testing::HostedApp hosted;
  TempDir folder;
  ASSERT_TRUE(hosted.invoke("set_watch_folder", {{"path", folder.path().string()}}).ok());

  const std::size_t threads_before = thread_count();
  constexpr int kFiles = 200;
  std::set<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    expected.insert(write_file(folder / ("f" + std::to_string(i) + ".png"), "x").string());
  }
  // Gone before its check: never announced.
  fs::remove(write_file(folder / "gone.png", "x"));

  std::set<std::string> announced;
  std::size_t events = 0;
  std::size_t most_threads = threads_before;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (announced.size() < kFiles && std::chrono::steady_clock::now() < deadline) {
    most_threads = std::max(most_threads, thread_count());
    announced.clear();
    events = 0;
    for (const auto& event : hosted.host().page_events().delivered()) {
      if (event.name == "watched-file") {
        ++events;
        announced.insert(core::parse_json_strict(event.payload_json)->get<std::string>());
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(announced, expected);
  EXPECT_EQ(events, expected.size());
  // The scheduler thread, and never one per file.
  EXPECT_LE(most_threads, threads_before + 2);
}

TEST(WatchedFolder, AFailedCallStillStopsTheWatchAndAPoisonedLockKeepsIt) {
  testing::TempHome home;
  testing::HostedApp hosted;
  TempDir folder;
  const fs::path file = write_file(folder / "file.txt", "x");
  auto state = hosted.app().state<WatchState>();
  const auto watching = [&] { return state->slot.lock().value()->get() != nullptr; };

  const struct {
    std::string path;
    std::string error;
  } failing[] = {
      {file.string(), "not a folder: " + file.string()},
      {folder.path().string() + std::string(1, '\0'), "path contains a NUL byte"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(hosted.invoke("set_watch_folder", {{"path", folder.path().string()}}).ok());
    EXPECT_TRUE(watching());
    EXPECT_EQ(hosted.invoke("set_watch_folder", {{"path", c.path}}).value, c.error);
    EXPECT_FALSE(watching());
  }

  ASSERT_TRUE(hosted.invoke("set_watch_folder", {{"path", folder.path().string()}}).ok());
  fixtures::poison(state->slot);
  EXPECT_EQ(hosted.invoke("set_watch_folder", {{"path", nullptr}}).value, "watcher lock poisoned");
}

}  // namespace
}  // namespace velmo::files
