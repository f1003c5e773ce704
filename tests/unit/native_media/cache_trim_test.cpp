// The cache limit: whole media, oldest first, protected records kept; and clearing.

#include <gtest/gtest.h>

#include <filesystem>

#include "hosted_app.h"
#include "media_fixtures.h"
#include "native_media/cache_trim.h"
#include "native_media/media_service.h"

namespace velmo::native_media {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fixtures::age;
using fixtures::key_of;
using fixtures::write_file;

// Fills a cache root in a temporary directory with files named by 64-character keys, sets their
// ages by hand and checks what eviction leaves behind. The unit of eviction is a key's whole
// group: its proxy, sprite and display copies go or stay together. The fixture's tests seed
// groups, call the scan or the eviction directly with a byte limit and a set of protected keys,
// then compare the returned counts with the disk. The last test needs no fixture: it runs the
// hosted app's clear command, where the service's asset table decides what is protected.
class CacheTrim : public ::testing::Test {
 protected:
  // Key `k` gets a proxy, a sprite and a display copy of `bytes` each, `age_s` seconds old.
  void seed(char k, std::size_t bytes, int age_s) {
    const std::string key = key_of(k);
    for (const fs::path& p : {proxy_path(root, key), sprite_path(root, key),
                              display_copy_path(root, key, 512, "jpg")}) {
      write_file(p, std::string(bytes, 'x'));
      // The age is set after the write, because writing stamps the file with the current time.
      age(p, age_s);
    }
  }
  // The proxy stands for the whole group, which is removed as one.
  bool present(char k) const { return fs::exists(proxy_path(root, key_of(k))); }

  velmo::testing::TempDir dir;
  const fs::path root = dir / "editor-media";
};

TEST_F(CacheTrim, RemovesOldestGroupsFirstDownToTheLimit) {
  seed('a', 100, 400);  // oldest
  seed('b', 100, 300);
  seed('c', 100, 200);
  seed('d', 100, 100);  // newest
  // One file of 'c' is young: its group's time is its newest file's.
  age(sprite_path(root, key_of('c')), 10);

  // Four groups of 3 × 100 bytes make exactly 1200, and a total equal to the limit evicts nothing.
  const MediaClearResult kept = evict_media_cache(root, 1200, {});
  EXPECT_EQ(kept.evicted_keys, 0u);
  EXPECT_EQ(kept.remaining_bytes, 1200u);

  // Dropping 'a' leaves 900, dropping 'b' leaves 600, and 600 fits in 650, so 'c' and 'd' stay
  // whole.
  const MediaClearResult trimmed = evict_media_cache(root, 650, {});
  EXPECT_EQ(trimmed.evicted_keys, 2u);
  EXPECT_EQ(trimmed.remaining_bytes, 600u);
  EXPECT_FALSE(present('a'));
  EXPECT_FALSE(present('b'));
  EXPECT_TRUE(present('c'));
  EXPECT_TRUE(present('d'));
  EXPECT_FALSE(fs::exists(display_copy_path(root, key_of('a'), 512, "jpg")));
}

TEST_F(CacheTrim, ProtectedGroupsCountButStay) {
  seed('a', 100, 400);
  seed('b', 100, 300);
  // A limit of 0 would take both groups; the protected one still counts, so 300 bytes remain above
  // the limit.
  const MediaClearResult r = evict_media_cache(root, 0, {key_of('a')});
  EXPECT_EQ(r.evicted_keys, 1u);
  EXPECT_EQ(r.remaining_bytes, 300u);
  EXPECT_TRUE(present('a'));
  EXPECT_FALSE(present('b'));
}

TEST_F(CacheTrim, OnlyKeyNamedRegularFilesOfTheThreeFoldersCount) {
  seed('a', 10, 100);
  const std::string upper = std::string(64, 'A') + ".mp4";
  const fs::path invisible[] = {
      write_file(root / "proxy" / upper, "12345"),
      write_file(root / "proxy" / (std::string(63, 'a') + ".mp4"), "12345"),
      write_file(root / "work" / (key_of('b') + ".src"), "12345"),
      write_file(root / "image" / key_of('c') / "nested.jpg", "12345"),
  };
  fs::create_symlink(proxy_path(root, key_of('a')), root / "proxy" / (key_of('e') + ".mp4"));
  write_file(root / "proxy" / (key_of('a') + ".mp4.part"), "12345");  // counts for 'a'

  const auto groups = scan_media_cache(root);
  ASSERT_EQ(groups.size(), 1u);
  // Three seeded files of 10 bytes and the 5-byte partial one.
  EXPECT_EQ(groups.at(key_of('a')).total_bytes, 35u);
  EXPECT_EQ(groups.at(key_of('a')).files.size(), 4u);

  EXPECT_EQ(evict_media_cache(root, 0, {}).evicted_keys, 1u);
  for (const auto& p : invisible) EXPECT_TRUE(fs::exists(p)) << p;
  // The link's target went with group 'a', so exists() would follow it and answer false;
  // is_symlink() looks at the link itself.
  EXPECT_TRUE(fs::is_symlink(root / "proxy" / (key_of('e') + ".mp4")));
}

TEST(CacheClear, CommandKeepsRecordedMediaAndReportsWhatRemains) {
  velmo::testing::TempHome home;
  velmo::testing::HostedApp hosted;
  auto service = media_service(hosted.app());
  ASSERT_TRUE(service);
  const fs::path& root = (*service)->root;
  write_file(proxy_path(root, key_of('a')), std::string(70, 'x'));
  write_file(proxy_path(root, key_of('b')), std::string(30, 'x'));
  (*(*service)->assets.lock())->emplace(key_of('a'), MediaAssetEntry{});

  // Of the two keys only 'a' has an asset entry, so the 30 bytes of 'b' go and 70 remain.
  auto answer = hosted.invoke("native_media_clear");
  ASSERT_TRUE(answer.ok()) << answer.value;
  EXPECT_EQ(answer.value.dump(), R"({"evictedKeys":1,"remainingBytes":70})");
  EXPECT_TRUE(fs::exists(proxy_path(root, key_of('a'))));
  EXPECT_FALSE(fs::exists(proxy_path(root, key_of('b'))));
}

}  // namespace
}  // namespace velmo::native_media
