// The remote image cache's names, content-type rule and trim.

#include <gtest/gtest.h>

#include "media_fixtures.h"
#include "native_media/images/remote_image_cache.h"
#include "temp_dir.h"

namespace velmo::native_media {
namespace {

TEST(RemoteImageCache, NamesAreTwoFnv1aHashesOfSchemeHostAndPath) {
  // The name is 32 hexadecimal digits, 16 for each 64-bit hash, followed by ".img".
  EXPECT_EQ(remote_image_cache_file_name("abc"), "e71fa2190541574b7bab84f7414251ac.img");
  // Even an empty key gets a full-length name: 32 digits and the four characters of the extension
  // make 36.
  EXPECT_EQ(remote_image_cache_file_name("").size(), 36u);

  struct Case {
    const char* a;
    const char* b;
    // True when both addresses must share one cache entry: query, fragment and port do not count,
    // nor does the letter case of the host, but a different path does.
    bool same;
  } cases[] = {
      {"https://img.test/a.png?x=1#f", "https://img.test/a.png", true},
      {"https://img.test:8443/a.png", "https://img.test/a.png", true},
      {"https://IMG.Test/a.png", "https://img.test/a.png", true},
      {"https://img.test/a.png", "https://img.test/b.png", false},
      {"https://img.test/a%20b.png", "https://img.test/a b.png", true},
  };
  for (const Case& c : cases) {
    const auto a = url::parse(c.a);
    const auto b = url::parse(c.b);
    // Must stop the test on failure, since the next line dereferences both results.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(remote_image_cache_key(*a) == remote_image_cache_key(*b), c.same)
        << c.a << " / " << c.b;
  }
  EXPECT_EQ(remote_image_cache_key(*url::parse("https://img.test:8443/x/y.png?q")),
            "https://img.test/x/y.png");
}

TEST(RemoteImageCache, ContentTypeMustNameAnImage) {
  struct Case {
    // nullopt is a response without the header, which is refused just like an empty value.
    std::optional<std::string_view> value;
    bool accepted;
  } cases[] = {{"image/png", true},
               {"IMAGE/PNG", true},
               {"  image/webp \t", true},
               {"image/png; charset=x", true},
               {"image/", true},
               {"text/html", false},
               {"application/octet-stream", false},
               {"", false},
               {"   ", false},
               {std::nullopt, false},
               {"img/png", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_image_content_type(c.value), c.accepted) << c.value.value_or("(none)");
  }
}

TEST(RemoteImageCache, TrimDeletesOldestImgFilesUntilTheTargetIsMet) {
  testing::TempDir dir;
  using fixtures::age;
  using fixtures::write_file;
  // Four counted files of 100 bytes make 400; the larger the age, the sooner a file goes.
  const std::string k(100, 'x');
  age(write_file(dir / "a.img", k), 500);
  age(write_file(dir / "b.img", k), 400);
  age(write_file(dir / "c.img", k), 300);
  age(write_file(dir / "d.img", k), 200);
  age(write_file(dir / "old.tmp", k + k), 900);  // a temporary file: not counted, not deleted
  age(write_file(dir / ".img", k), 900);         // no extension
  // Were this file or either of the two above counted, the total would pass 400 and the first trim
  // would already delete something.
  age(write_file(dir / "e.IMG", k), 900);

  trim_remote_image_cache(dir.path(), 400);  // at the target: nothing goes
  for (const char* name : {"a.img", "b.img", "c.img", "d.img"})
    EXPECT_TRUE(std::filesystem::exists(dir / name));

  // 400 is over 250, so a.img goes; 300 still is, so b.img goes; 200 is within the target, so
  // c.img and d.img stay.
  trim_remote_image_cache(dir.path(), 250);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.img"));
  EXPECT_FALSE(std::filesystem::exists(dir / "b.img"));
  for (const char* name : {"c.img", "d.img", "old.tmp", ".img", "e.IMG"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
  trim_remote_image_cache(dir / "missing", 0);  // an unlistable folder is no failure
}

}  // namespace
}  // namespace velmo::native_media
