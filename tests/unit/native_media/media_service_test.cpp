// The media service's folders and the cache's file operations.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "hosted_app.h"
#include "media_fixtures.h"
#include "native_media/media_service.h"

namespace velmo::native_media {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fixtures::read_file;
using fixtures::write_file;

// Checks the file operations of the cache (temporary names, atomic replacement, touching,
// committing a finished part file) and then how the service sets up its folders on first use. The
// file tests work in a temporary folder, the service tests in a temporary home that must exist
// before the app starts. The span returned here only views the text, so the text has to outlive
// the write that uses it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The suffix is added after the extension instead of replacing it, so files that differ only in
// extension keep separate part files.
TEST(MediaCacheFiles, PartPathKeepsTheWholeName) {
  EXPECT_EQ(part_path("/r/proxy/k.mp4"), fs::path("/r/proxy/k.mp4.part"));
  EXPECT_EQ(part_path("/r/work/k.src"), fs::path("/r/work/k.src.part"));
  EXPECT_EQ(display_copy_path("/r", "k", 2048, "png"), fs::path("/r/image/k-2048.png"));
}

TEST(MediaCacheFiles, AtomicWriteCreatesFoldersReplacesAndLeavesNoTemporary) {
  velmo::testing::TempDir dir;
  // The first target lies in folders that do not exist yet, the second directly in the temporary
  // folder.
  for (const fs::path& target : {dir / "new/deeper/KEY-2048.jpg", dir / "no-extension"}) {
    ASSERT_TRUE(core::replace_file(target, bytes_of("first"), media_file_replace(target)));
    ASSERT_TRUE(core::replace_file(target, bytes_of("second"), media_file_replace(target)));
    EXPECT_EQ(read_file(target), "second");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
    // The first target is alone in its folder. Beside the second stands the "new" folder made in
    // the first round, hence 2; anything more would be a temporary left behind.
    EXPECT_EQ(entries, target.filename() == "no-extension" ? 2u : 1u) << target;
  }
  // A plain file where a parent folder is needed makes the write fail, and the failure comes back
  // as a result.
  write_file(dir / "blocker", "a file");
  const fs::path child = dir / "blocker/child.json";
  EXPECT_FALSE(core::replace_file(child, bytes_of("x"), media_file_replace(child)));
}

TEST(MediaCacheFiles, ConcurrentWritersNeverLeaveAPartialFile) {
  velmo::testing::TempDir dir;
  const fs::path target = dir / "KEY.json";
  // Each writer stores 65536 copies of one letter, so a shortened or mixed file matches neither
  // string.
  const std::string a(1 << 16, 'a'), b(1 << 16, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::jthread reader([&] {
    while (!stop) {
      const std::string seen = read_file(target);
      // An empty read is not counted, because the target does not exist until a writer has
      // finished for the first time.
      if (!seen.empty() && seen != a && seen != b) ++bad;
    }
  });
  {
    // Both writers are joined at the end of this block, so the reader keeps watching until the
    // last replacement.
    std::jthread w1([&] {
      for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(core::replace_file(target, bytes_of(a), media_file_replace(target)));
    });
    std::jthread w2([&] {
      for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(core::replace_file(target, bytes_of(b), media_file_replace(target)));
    });
  }
  // Must come before the join: the reader's loop ends only on this flag.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(MediaCacheFiles, TouchMarksExistingFilesOnlyAndCommitReplaces) {
  velmo::testing::TempDir dir;
  const auto folder = open_cache_root(dir.path());
  ASSERT_TRUE(folder);
  const int fd = folder->get();
  // Touching a missing file must not create it, or an empty file would appear in the cache.
  touch_file(fd, "missing");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  const fs::path old = write_file(dir / "old", "x");
  fixtures::age(old, 3600);
  const auto before = fs::last_write_time(old);
  touch_file(fd, "old");
  EXPECT_GT(fs::last_write_time(old), before);

  write_file(dir / "final", "old");
  write_file(part_path(dir / "final"), "new");
  // Source and destination each take a folder descriptor and a name, and an existing destination
  // is replaced.
  ASSERT_TRUE(commit_part_file(fd, "final.part", fd, "final"));
  EXPECT_EQ(read_file(dir / "final"), "new");
  auto failed = commit_part_file(fd, "gone.part", fd, "gone");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("could not store the result: No such file or directory"))
      << failed.error();
}

TEST(MediaServiceState, FirstUseMakesTheFoldersEmptiesWorkAndIsShared) {
  velmo::testing::TempHome home;
  const fs::path root = home.path() / ".cache/ai.tarnex.velmo/editor-media";
  // Written before the app starts, so that first use finds it and has to empty the work folder.
  const fs::path stale = write_file(root / "work" / "old.src", "left by an earlier run");
  velmo::testing::HostedApp hosted;
  std::shared_ptr<MediaService> first, second;
  {
    // Two threads race for the first use; both must get the same service, not one each.
    std::jthread a([&] { first = *media_service(hosted.app()); });
    std::jthread b([&] { second = *media_service(hosted.app()); });
  }
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->root, root);
  for (const char* folder : {"proxy", "analysis", "image", "work"}) {
    EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  }
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(first->settings_path, home.path() / ".config/ai.tarnex.velmo/native-media.json");
  // Starting the service works out the settings path but creates nothing there.
  EXPECT_FALSE(fs::exists(first->settings_path.parent_path()));
}

TEST(MediaServiceState, CacheFolderThatCannotBeMadeIsAnErrorAndRetried) {
  velmo::testing::TempHome home;
  const fs::path cache = home.path() / ".cache/ai.tarnex.velmo";
  // Something else at the root's own name gives way; a file at its parent's cannot.
  write_file(cache, "a file where the program's cache folder belongs");
  velmo::testing::HostedApp hosted;
  auto overview = hosted.invoke("native_media_overview");
  ASSERT_TRUE(overview.err());
  EXPECT_EQ(overview.value,
            (Json{{"code", "io"}, {"message", "the media cache folder could not be created"}}));
  fs::remove(cache);
  // The same app is asked again, so the earlier failure must not have been remembered.
  EXPECT_TRUE(hosted.invoke("native_media_overview").ok());
}

}  // namespace
}  // namespace velmo::native_media
