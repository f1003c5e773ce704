// The "velmo-media" server as a function of (root, method, path, headers): routes, ranges,
// limits and headers.

#include <gtest/gtest.h>

#include <filesystem>

#include "hosted_app.h"
#include "media_fixtures.h"
#include "native_media/cache_paths.h"
#include "native_media/media_routes.h"
#include "native_media/scheme_server.h"
#include "temp_dir.h"

namespace velmo::native_media {
namespace {

namespace fs = std::filesystem;
using fixtures::key_of;
using fixtures::write_file;
using host::SchemeResponse;

// Looks the name up with exact letter case and returns the first match. "(none)" stands for an
// absent header, so the tables can demand absence just as they demand a value.
std::string header(const SchemeResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "(none)";
}

class MediaScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string hundred(100, '\0');
    // Each byte holds its own offset, so a body shows where in the file it was taken from.
    for (int i = 0; i < 100; ++i) hundred[i] = static_cast<char>(i);
    write_file(proxy_path(root, key), hundred);
    write_file(sprite_path(root, key), "");  // empty
    write_file(display_copy_path(root, key, 64, "jpg"), "small");
    write_file(display_copy_path(root, key, 8192, "png"), "large");
    write_file(root / "analysis" / (key + ".json"), "{}");
    sized(key_of('b'), 10000000);
    sized(key_of('c'), 70000000);
    fs::create_directories(proxy_path(root, key_of('d')));  // a folder where a file belongs
  }
  void sized(const std::string& k, std::uintmax_t size) {
    write_file(proxy_path(root, k), "");
    fs::resize_file(proxy_path(root, k), size);  // sparse
  }
  SchemeResponse get(std::string_view path, std::string range = "", std::string method = "GET") {
    host::Headers headers;
    // An empty range sends no Range header at all, rather than one with an empty value.
    if (!range.empty()) headers.emplace_back("Range", std::move(range));
    return serve_media_scheme(root, method, path, headers);
  }

  velmo::testing::TempDir dir;
  // Members are initialized in the order they are declared, so dir must stay above root.
  const fs::path root = dir / "editor-media";
  const std::string key = key_of('a');
};

// A Range value that cannot be parsed is treated as absent, while one that starts at or past the
// end of the file gets 416. Of several ranges only the first is served.
TEST_F(MediaScheme, RangeTable) {
  const std::string p = "/proxy/" + key + ".mp4";
  const std::string big = "/proxy/" + key_of('b') + ".mp4";
  const std::string huge = "/proxy/" + key_of('c') + ".mp4";
  const std::string empty = "/thumbs/" + key + ".jpg";
  const struct {
    // The start is judged before the end is read: "bytes=200-a" is 416 on 100 bytes, though
    // "bytes=a-3" is ignored. An end too large for 64 bits makes the range invalid, whereas 1000
    // is merely cut to the last byte, 99.
    std::string path, method, range;
    int status;
    // A range answer carries at most 4194304 bytes: "bytes=-5000000" of 10000000 starts at 5000000
    // and ends at 5000000 + 4194304 - 1 = 9194303. For a GET without a usable range, 10000000
    // bytes still go out whole, but 70000000 are refused with 416.
    std::string content_range, content_length;
    // Bytes in the body, kept apart from Content-Length because HEAD announces the length but
    // sends nothing.
    std::size_t body;
  } cases[] = {
      {p, "GET", "", 200, "(none)", "100", 100},
      {p, "GET", "bytes=-500", 206, "bytes 0-99/100", "100", 100},
      {p, "GET", "bytes=-10", 206, "bytes 90-99/100", "10", 10},
      {p, "GET", "bytes=-0", 416, "bytes */100", "(none)", 0},
      {p, "GET", "bytes=100-", 416, "bytes */100", "(none)", 0},
      {p, "GET", "bytes=99-", 206, "bytes 99-99/100", "1", 1},
      {p, "GET", "bytes=50-10", 200, "(none)", "100", 100},
      {p, "GET", "bytes=10-1000", 206, "bytes 10-99/100", "90", 90},
      {p, "GET", "bytes=0-1, 5-9", 206, "bytes 0-1/100", "2", 2},
      {p, "GET", "Bytes=0-1", 200, "(none)", "100", 100},
      {p, "GET", "  bytes= 2 - 3  ", 206, "bytes 2-3/100", "2", 2},
      {p, "GET", "bytes=+2-+3", 206, "bytes 2-3/100", "2", 2},
      {p, "GET", "bytes=a-3", 200, "(none)", "100", 100},
      {p, "GET", "bytes=3", 200, "(none)", "100", 100},
      {p, "GET", "bytes=-", 200, "(none)", "100", 100},
      {p, "GET", "bytes=0-99999999999999999999", 200, "(none)", "100", 100},
      {p, "GET", "bytes=200-a", 416, "bytes */100", "(none)", 0},
      {p, "GET", "bytes=0-1\x7f", 200, "(none)", "100", 100},
      {p, "HEAD", "bytes=10-19", 206, "bytes 10-19/100", "10", 0},
      {p, "HEAD", "", 200, "(none)", "100", 0},
      {empty, "GET", "", 200, "(none)", "0", 0},
      {empty, "GET", "bytes=0-", 416, "bytes */0", "(none)", 0},
      {empty, "GET", "bytes=x", 200, "(none)", "0", 0},
      {big, "GET", "bytes=0-", 206, "bytes 0-4194303/10000000", "4194304", 4194304},
      {big, "GET", "bytes=9999990-", 206, "bytes 9999990-9999999/10000000", "10", 10},
      {big, "GET", "bytes=-5000000", 206, "bytes 5000000-9194303/10000000", "4194304", 4194304},
      {big, "GET", "", 200, "(none)", "10000000", 10000000},
      {huge, "GET", "", 416, "bytes */70000000", "(none)", 0},
      {huge, "GET", "bytes=oops", 416, "bytes */70000000", "(none)", 0},
      {huge, "HEAD", "", 200, "(none)", "70000000", 0},
  };
  for (const auto& c : cases) {
    const SchemeResponse r = get(c.path, c.range, c.method);
    const std::string what = c.method + " " + c.path.substr(0, 12) + " [" + c.range + "]";
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(header(r, "Content-Range"), c.content_range) << what;
    EXPECT_EQ(header(r, "Content-Length"), c.content_length) << what;
    EXPECT_EQ(r.body.size(), c.body) << what;
  }
  // The bytes are the file's, from the range's start.
  const SchemeResponse r = get(p, "bytes=5-7");
  EXPECT_EQ(r.body, (std::vector<std::uint8_t>{5, 6, 7}));
  // A huge file's refusal tells the page that ranges work.
  EXPECT_EQ(header(get(huge), "Accept-Ranges"), "bytes");
}

TEST_F(MediaScheme, RangeCapSaturatesAtTheLargestOffset) {
  // The start is UINT64_MAX - 5, so adding the 4 MiB cap would wrap round to a small number. The
  // end must stop at the last offset of the file instead, its size minus one.
  const ParsedRange r = parse_media_range("bytes=18446744073709551610-", UINT64_MAX);
  ASSERT_EQ(r.outcome, RangeOutcome::range);
  EXPECT_EQ(r.range.end, UINT64_MAX - 1);
}

// A path is served only if folder, key and extension fit together. The number in an image name
// must lie from 64 to 8192 and be plain digits, without a sign or a leading zero.
TEST_F(MediaScheme, RoutesTable) {
  const std::string k = key;
  const struct {
    std::string path;
    int status;
    std::string type;
  } cases[] = {
      {"/proxy/" + k + ".mp4", 200, "video/mp4"},
      {"proxy/" + k + ".mp4", 200, "video/mp4"},
      {"/thumbs/" + k + ".jpg", 200, "image/jpeg"},
      {"/image/" + k + "-64.jpg", 200, "image/jpeg"},
      {"/image/" + k + "-8192.png", 200, "image/png"},
      {"//proxy/" + k + ".mp4", 404, ""},
      {"/proxy/" + std::string(64, 'A') + ".mp4", 404, ""},
      {"/proxy/" + k.substr(1) + ".mp4", 404, ""},
      {"/proxy/" + k + "a.mp4", 404, ""},
      {"/thumbs/" + k + ".png", 404, ""},
      {"/proxy/" + k + ".jpg", 404, ""},
      {"/analysis/" + k + ".json", 404, ""},
      {"/thumbs/" + k + ".json", 404, ""},
      {"/work/" + k + ".src", 404, ""},
      {"/image/" + k + "-63.jpg", 404, ""},
      {"/image/" + k + "-8193.jpg", 404, ""},
      {"/image/" + k + "-0512.jpg", 404, ""},
      {"/image/" + k + "-+512.jpg", 404, ""},
      {"/image/" + k + "-512-1.jpg", 404, ""},
      {"/image/" + k + "-.jpg", 404, ""},
      {"/image/" + k + ".jpg", 404, ""},
      {"/image/" + k + "-512.jpg", 404, ""},        // routed, but not in the cache
      {"/proxy/" + key_of('d') + ".mp4", 404, ""},  // a folder is no file
      {"/Proxy/" + k + ".mp4", 404, ""},
      {"/proxy", 404, ""},
      {"/", 404, ""},
      {"", 404, ""},
  };
  for (const auto& c : cases) {
    const SchemeResponse r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
    }
    // Refusals need this header too, or a page from another origin could not read their status.
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "*") << c.path;
  }
}

TEST_F(MediaScheme, MethodsAndHeaders) {
  const std::string p = "/proxy/" + key + ".mp4";
  // The path leads nowhere on purpose: OPTIONS is answered whatever the route.
  const SchemeResponse options = get("/nowhere", "", "OPTIONS");
  EXPECT_EQ(options.status, 204);
  // The first five headers also open the answer to the ranged GET below; the last two are added
  // for OPTIONS.
  const host::Headers expected_options = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cross-Origin-Resource-Policy", "cross-origin"},
      {"Cache-Control", "no-cache"},
      {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
      {"Access-Control-Allow-Headers", "Range"}};
  EXPECT_EQ(options.headers, expected_options);
  // Methods are compared with their letter case, so "get" is refused like POST.
  for (const char* method : {"POST", "PUT", "DELETE", "get"}) {
    const SchemeResponse r = get(p, "", method);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.headers.size(), 5u) << method;
  }
  const SchemeResponse ranged = get(p, "bytes=0-0");
  const host::Headers expected_ranged = {
      expected_options[0],        expected_options[1],     expected_options[2],
      expected_options[3],        expected_options[4],     {"Content-Type", "video/mp4"},
      {"Accept-Ranges", "bytes"}, {"Content-Length", "1"}, {"Content-Range", "bytes 0-0/100"}};
  EXPECT_EQ(ranged.headers, expected_ranged);
  // The first Range header counts, whatever the letter case of its name.
  const SchemeResponse first =
      serve_media_scheme(root, "GET", p, {{"range", "bytes=1-1"}, {"Range", "bytes=2-2"}});
  EXPECT_EQ(header(first, "Content-Range"), "bytes 1-1/100");
}

TEST(MediaSchemePaths, UriPathAndCacheUrlPath) {
  // Scheme, host, query and fragment are dropped, and a missing path becomes "/". The double slash
  // survives, and the route table above answers such a path with 404.
  EXPECT_EQ(media_uri_path("velmo-media://localhost/proxy/k.mp4?sig=1#x"), "/proxy/k.mp4");
  EXPECT_EQ(media_uri_path("velmo-media://localhost"), "/");
  EXPECT_EQ(media_uri_path("velmo-media://localhost//proxy/k.mp4"), "//proxy/k.mp4");
  const fs::path root = "/c/editor-media";
  const std::string k = key_of('a');
  // The result has no leading slash, a form the routes accept as well.
  EXPECT_EQ(cache_url_path(root, sprite_path(root, k)), "thumbs/" + k + ".jpg");
  EXPECT_EQ(cache_url_path(root, proxy_path(root, k)), "proxy/" + k + ".mp4");
  EXPECT_EQ(cache_url_path("/c/editor-media/", display_copy_path(root, k, 512, "png")),
            "image/" + k + "-512.png");
  // Only a file directly inside a served folder has an address: work is not served, and a path
  // under another root, in a deeper folder or naming the folder itself does not qualify.
  EXPECT_EQ(cache_url_path(root, root / "work" / (k + ".src")), std::nullopt);
  EXPECT_EQ(cache_url_path(root, "/c/other/proxy/x.mp4"), std::nullopt);
  EXPECT_EQ(cache_url_path(root, root / "image" / "deeper" / "x.png"), std::nullopt);
  EXPECT_EQ(cache_url_path(root, root / "proxy"), std::nullopt);
  EXPECT_EQ(cache_url_path(root, root / "proxy" / "\xff.mp4"), std::nullopt);
}

// Hands the response over to a vector owned by the test, because the handler takes ownership of
// the responder and the test cannot ask it afterwards. The vector must therefore outlive the
// responder.
class Captured final : public host::SchemeResponder {
 public:
  explicit Captured(std::vector<SchemeResponse>& answers) : answers_(answers) {}
  void respond(SchemeResponse response) override { answers_.push_back(std::move(response)); }

 private:
  std::vector<SchemeResponse>& answers_;
};

TEST(MediaSchemeHandler, ServesTheRunsCacheAndABareNotFoundWithoutOne) {
  velmo::testing::TempHome home;
  const fs::path root = home.path() / ".cache/ai.tarnex.velmo/editor-media";
  const std::string key = key_of('a');
  velmo::testing::HostedApp hosted;
  std::vector<SchemeResponse> answers;
  // Each request asks for bytes 1 to 2, so the file "0123" must come back as "12".
  auto ask = [&](std::string uri) {
    handle_media_scheme_request(hosted.app(), {"GET", std::move(uri), {{"Range", "bytes=1-2"}}, {}},
                                std::make_unique<Captured>(answers));
  };

  // No cache root can be made: 404 without any header.
  write_file(root.parent_path(), "a file where the program's cache folder belongs");
  ask("velmo-media://localhost/proxy/" + key + ".mp4");
  // Clears the way for the real folder. The same running app must then serve the file, so the
  // earlier failure may not be remembered.
  fs::remove(root.parent_path());
  write_file(proxy_path(root, key), "0123");
  ask("velmo-media://localhost/proxy/" + key + ".mp4?sig=1");
  // Nothing here waits, so both answers must have arrived by the time ask returns.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 404);
  // Differs from the 404 for a missing file, which still carries Access-Control-Allow-Origin.
  EXPECT_TRUE(answers[0].headers.empty());
  EXPECT_EQ(answers[1].status, 206);
  EXPECT_EQ(std::string(answers[1].body.begin(), answers[1].body.end()), "12");
}

}  // namespace
}  // namespace velmo::native_media
