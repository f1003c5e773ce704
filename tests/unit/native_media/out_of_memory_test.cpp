// Memory that runs out in the blocking jobs of the media commands: each command still answers
// with its own text, and a scan of the cache fails as any allocation does, never ending the
// program.

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <string>

#include "failing_allocator.h"
#include "hosted_app.h"
#include "media_fixtures.h"
#include "native_media/cache_paths.h"
#include "native_media/cache_trim.h"
#include "native_media/media_service.h"

namespace velmo::native_media {
namespace {

namespace fs = std::filesystem;
using core::Json;
using fixtures::key_of;
using fixtures::write_file;

// Far above what answering takes, far below what the jobs' buffers here need.
constexpr std::size_t kLargeAllocation = 256 * 1024;

TEST(OutOfMemory, TheBlockingJobsOfTheMediaCommandsAnswerTheirOwnTexts) {
  velmo::testing::TempHome home;
  velmo::testing::HostedApp hosted;
  auto service = media_service(hosted.app());
  ASSERT_TRUE(service);
  const fs::path& root = (*service)->root;
  // The peaks file is read whole; the scan holds every file name of a key.
  write_file(peaks_path(root, key_of('a')), std::string(1 << 20, 'p'));
  fs::create_directories(root / kProxyFolder);
  for (int i = 0; i < 5000; ++i) {
    write_file(root / kProxyFolder / (key_of('b') + "." + std::to_string(i)), "");
  }
  write_file(proxy_path(root, key_of('b')), "x");

  const struct {
    const char* command;
    Json args;
    Json error;
  } cases[] = {
      {"native_media_peaks", Json{{"key", key_of('a')}},
       Json{{"code", "not_found"}, {"message", "no peaks for this media"}}},
      {"native_media_clear", Json::object(),
       Json{{"code", "io"}, {"message", "clearing was interrupted"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    velmo::testing::fail_allocations_from(kLargeAllocation);
    const auto answer = hosted.invoke(c.command, c.args);
    velmo::testing::fail_allocations_from(0);
    EXPECT_GT(velmo::testing::refused_large_allocations(), 0u);
    EXPECT_TRUE(answer.err()) << answer.value;
    EXPECT_EQ(answer.value, c.error);
    // With the memory back the command does its work.
    EXPECT_FALSE(hosted.invoke(c.command, c.args).err());
  }
}

// Memory runs out at every allocation of a scan in turn: the scan either completes or throws.
TEST(OutOfMemory, ACacheScanThrowsWhereverMemoryRunsOut) {
  velmo::testing::TempDir dir;
  const fs::path root = dir / "editor-media";
  for (char k : {'a', 'b'}) {
    write_file(proxy_path(root, key_of(k)), "proxy");
    write_file(sprite_path(root, key_of(k)), "sprite");
    write_file(display_copy_path(root, key_of(k), 512, "jpg"), "copy");
  }
  for (std::size_t allowed = 0;; ++allowed) {
    SCOPED_TRACE(allowed);
    velmo::testing::fail_allocations_after(allowed);
    std::size_t groups = 0;
    try {
      groups = scan_media_cache(root).size();
    } catch (const std::bad_alloc&) {
    }
    const std::size_t refused = velmo::testing::refused_allocations();
    velmo::testing::fail_allocations(false);
    if (refused == 0) {
      EXPECT_EQ(groups, 2u);
      break;
    }
    ASSERT_LT(allowed, 10000u) << "the scan never completed";
  }
}

}  // namespace
}  // namespace velmo::native_media
