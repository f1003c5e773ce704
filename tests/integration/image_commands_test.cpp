// Display copies and the remote image cache as the page calls them, against a loopback HTTPS peer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "backend/http/http.h"
#include "core/runtime.h"
#include "hosted_app.h"
#include "https_peer.h"
#include "image_fixtures.h"
#include "native_media/images/image_codec.h"
#include "native_media/images/remote_image_cache.h"
#include "native_media/media_records.h"

namespace velmo::native_media {
namespace {

namespace fs = std::filesystem;
namespace http = backend::http;
using core::Json;
using testing::HttpsPeer;
using testing::PeerReply;
using Bytes = std::vector<std::uint8_t>;

// Calls the image commands inside the test process through a hosted app, with a loopback HTTPS
// peer as the server. One command makes reduced display copies, the other keeps downloaded bytes
// as they came, each in its own folder under the cache. A test registers replies on the peer,
// invokes a command by URL, then compares the answer, the files on disk and the peer's hit count,
// which tells a cached answer from a fetched one. The fixture must install the test certificate
// and allow the peer's origin before any request. The second fixture builds on the first and adds
// helpers for the cache of downloaded bytes.
std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// The result is dereferenced unchecked, so call it only for a file the test expects to be
// readable.
Bytes read_all(const fs::path& path) {
  return *read_remote_image_cache_file(path);
}

struct ImageCommands : ::testing::Test {
  // The peer's certificate comes from a test authority, so that authority has to be installed
  // before a request can succeed. ASSERT here stops the test before its body if the origin is
  // refused.
  void SetUp() override {
    http::set_transport_overrides({testing::test_ca_pem(), {}});
    ASSERT_TRUE(
        hosted.invoke("configure_api_origins", {{"origins", Json::array({peer.origin()})}}).ok());
  }
  // The overrides are set through a free function and not on the hosted app, so they would outlast
  // this test if they were not reset.
  void TearDown() override { http::set_transport_overrides({}); }

  void serve(const std::string& path, const Bytes& body, std::string type) {
    peer.reply(path,
               PeerReply{.headers = {{"Content-Type", std::move(type)}}, .body = text_of(body)});
  }
  // Without an edge, maxEdge is sent as null rather than left out.
  testing::Answer image(const std::string& path, Json max_edge = Json()) {
    return hosted.invoke("native_media_image", {{"url", peer.url(path)}, {"maxEdge", max_edge}});
  }
  // Uses the same key function as the media code, so tests can predict a copy's file name from its
  // URL.
  std::string key_of(const std::string& path) { return media_key(*url::parse(peer.url(path))); }
  fs::path cache() { return *hosted.app().folders().cache; }
  fs::path image_dir() { return cache() / "editor-media" / "image"; }

  // Built before the app and destroyed after it, so the app finds the temporary home in place for
  // its whole life.
  testing::TempHome home;
  testing::HostedApp hosted;
  HttpsPeer peer;
};

TEST_F(ImageCommands, CopiesAreJpegWithoutAlphaAndPngWithIt) {
  serve("/alpha.png", testing::png_rgba(2100, 1400), "image/png");
  serve("/photo.jpg", testing::jpeg_rgb(3000, 2000), "image/jpeg");
  // The odd case and the spaces are deliberate: the content type must be accepted regardless of
  // both.
  serve("/flat.webp", testing::webp_rgb(2100, 300), " IMAGE/WEBP ");
  // The longer side becomes 2048 and the other is rounded to the nearest pixel: 1400 × 2048 / 2100
  // = 1365.3 gives 1365, and 300 × 2048 / 2100 = 292.6 gives 293.
  struct Case {
    const char* path;
    const char* ext;
    std::uint32_t w, h;
  } cases[] = {{"/alpha.png", "png", 2048, 1365},
               {"/photo.jpg", "jpg", 2048, 1365},
               {"/flat.webp", "jpg", 2048, 293}};
  for (const Case& c : cases) {
    const auto answer = image(c.path);
    ASSERT_TRUE(answer.ok()) << answer.value.dump();
    // The edge is part of the name, so copies of one picture at different edges do not overwrite
    // each other.
    const std::string name = key_of(c.path) + "-2048." + c.ext;
    EXPECT_EQ(answer.value, (Json{{"path", "image/" + name}, {"width", c.w}, {"height", c.h}}));
    const Bytes stored = read_all(image_dir() / name);
    // The stored file is probed itself, so the format and size are checked on the copy and not
    // just in the answer.
    const auto header = probe_image(stored);
    ASSERT_TRUE(header) << c.path;
    // Compared as a std::string because two char pointers would compare addresses.
    EXPECT_EQ(header->format, c.ext == std::string("png") ? ImageFormat::png : ImageFormat::jpeg);
    EXPECT_EQ(header->width, c.w);
    EXPECT_EQ(header->height, c.h);

    // Again: from the cache, with no request.
    const int hits = peer.hits(c.path);
    EXPECT_EQ(image(c.path).value, answer.value);
    EXPECT_EQ(peer.hits(c.path), hits);
  }
  // Nothing half-written is left beside the copies.
  for (const auto& entry : fs::directory_iterator(image_dir())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(ImageCommands, TheEdgeIsClampedAndSmallImagesGetNoCopy) {
  // At 5000 pixels it is wider than the largest edge, so every case below has to make a copy.
  serve("/wide.jpg", testing::jpeg_rgb(5000, 1), "image/jpeg");
  // Null means 2048, and numbers are clamped to 256 through 4096: 0 becomes 256, 257 stays, 5000
  // becomes 4096. The last value is the largest that fits 32 bits and is clamped, not refused.
  struct Case {
    Json asked;
    std::uint32_t edge;
  } cases[] = {{Json(), 2048}, {0, 256}, {257, 257}, {5000, 4096}, {4294967295u, 4096}};
  for (const Case& c : cases) {
    const auto answer = image("/wide.jpg", c.asked);
    ASSERT_TRUE(answer.ok()) << answer.value.dump();
    EXPECT_EQ(answer.value["path"],
              "image/" + key_of("/wide.jpg") + "-" + std::to_string(c.edge) + ".jpg");
    EXPECT_EQ(answer.value["width"], c.edge);
    EXPECT_EQ(answer.value["height"], 1);  // a side that rounds to 0 stays 1
  }

  // Exactly as wide as the default edge, so there is nothing to reduce: the answer has a null path
  // and the picture's own size.
  serve("/small.png", testing::png_rgba(2048, 40), "image/png");
  const auto small = image("/small.png");
  ASSERT_TRUE(small.ok()) << small.value.dump();
  EXPECT_EQ(small.value, (Json{{"path", nullptr}, {"width", 2048}, {"height", 40}}));
  // The folder also holds the copies of wide.jpg made above, so the check looks for this picture's
  // key instead of an empty folder.
  for (const auto& entry : fs::directory_iterator(image_dir())) {
    EXPECT_EQ(entry.path().filename().string().find(key_of("/small.png")), std::string::npos);
  }
}

TEST_F(ImageCommands, AnEdgeThatIsNoUnsigned32BitNumberIsRefusedBeforeAnyStep) {
  serve("/wide.jpg", testing::jpeg_rgb(5000, 1), "image/jpeg");
  // 4294967296 is one more than 32 bits can hold, and the next is the largest 64-bit value. Both
  // must be refused, not cut down to 32 bits, and a numeric string is not converted.
  for (const Json& asked :
       {Json(4294967296u), Json(18446744073709551615u), Json(-1), Json(2.5), Json("256")}) {
    const auto answer = image("/wide.jpg", asked);
    ASSERT_TRUE(answer.err()) << asked;
    ASSERT_TRUE(answer.value.is_string()) << answer.value;
    EXPECT_TRUE(answer.value.get<std::string>().starts_with(
        "invalid args `maxEdge` for command `native_media_image`"))
        << answer.value;
  }
  // No hit on the peer shows that the argument is checked before the download starts.
  EXPECT_EQ(peer.hits("/wide.jpg"), 0);
}

TEST_F(ImageCommands, RefusalsCarryTheirCodes) {
  serve("/anim.gif", testing::tiny_gif(), "image/gif");
  // The body is a sound PNG, so only the declared type can cause the refusal.
  serve("/page.png", testing::png_rgba(3000, 10), "text/html");
  // One byte over the limit: 64 × 1024 × 1024 = 67108864.
  peer.reply("/huge.png",
             PeerReply{.headers = {{"Content-Type", "image/png"}}, .generated_bytes = 67108865});
  struct Case {
    std::string url;
    Json error;
  } cases[] = {
      {peer.url("/anim.gif"), {{"code", "bad_image"}, {"message", "unsupported image"}}},
      {peer.url("/page.png"),
       {{"code", "bad_content_type"}, {"message", "unexpected content type"}}},
      {peer.url("/huge.png"), {{"code", "too_large"}, {"message", "larger than 67108864 bytes"}}},
      {"https://elsewhere.test/a.png",
       {{"code", "host_not_allowed"}, {"message", "host not allowed"}}},
  };
  for (const Case& c : cases) {
    const auto answer = hosted.invoke("native_media_image", {{"url", c.url}});
    ASSERT_TRUE(answer.err()) << c.url;
    EXPECT_EQ(answer.value, c.error) << c.url;
  }
  // The refusals leave neither a copy nor a temporary file behind.
  EXPECT_TRUE(fs::is_empty(image_dir()));
}

// A failed decode drops its resizer while the workers may still hold a band, and its slot must
// come back: driven many times, then a sound picture is answered too.
TEST_F(ImageCommands, BrokenPicturesAnswerBadImageEveryTimeAndFreeTheirSlots) {
  const struct {
    const char* path;
    Bytes body;
  } broken[] = {
      {"/cut.png", testing::cut(testing::png_rgba(1200, 900), 0.5)},
      {"/cut-interlaced.png", testing::cut(testing::png_interlaced_rgb(1200, 900), 0.8)},
      {"/cut.jpg", testing::cut(testing::jpeg_rgb(1200, 900), 0.5)},
      {"/marked.jpg", testing::jpeg_with_marker(testing::jpeg_rgb(1200, 900), 0x41)},
      {"/cut-progressive.jpg", testing::cut(testing::jpeg_progressive(1200, 900), 0.6)},
      {"/cut.webp", testing::cut(testing::webp_rgb(1200, 900), 0.6)},
      {"/cut-lossy.webp", testing::cut(testing::webp_lossy_rgb(1200, 900), 0.6)},
  };
  // All are sent as image/png, whatever their format, so they pass the content type check and the
  // refusal has to come from decoding.
  for (const auto& b : broken) serve(b.path, b.body, "image/png");
  serve("/sound.jpg", testing::jpeg_rgb(1200, 900), "image/jpeg");

  const Json unsupported = {{"code", "bad_image"}, {"message", "unsupported image"}};
  // Six rounds of seven pictures make 42 failures, so a slot lost in each would add up before the
  // sound picture is asked for.
  for (int round = 0; round < 6; ++round) {
    for (const auto& b : broken) {
      // An edge well below the 1200 pixel width means that a sound picture of this size would need
      // resizing.
      const auto answer = image(b.path, 256);
      ASSERT_TRUE(answer.err()) << b.path << " in round " << round << ": " << answer.value.dump();
      EXPECT_EQ(answer.value, unsupported) << b.path;
    }
  }
  const auto sound = image("/sound.jpg", 256);
  ASSERT_TRUE(sound.ok()) << sound.value.dump();
  EXPECT_EQ(sound.value["width"], 256);
  // 900 × 256 / 1200 = 192.
  EXPECT_EQ(sound.value["height"], 192);
}

struct MediaCacheGet : ImageCommands {
  testing::Answer get(const std::string& path) {
    return hosted.invoke("media_cache_get", {{"url", peer.url(path)}});
  }
  // Works out the path with the cache's own key and name functions. The query is not part of the
  // key, so /tiny.png?n=1 and /tiny.png share one file.
  fs::path file_of(const std::string& path) {
    return cache() / "media-cache" /
           remote_image_cache_file_name(remote_image_cache_key(*url::parse(peer.url(path))));
  }
};

TEST_F(MediaCacheGet, StoresTheBytesAndAnswersFromTheFileAfterwards) {
  const Bytes png = testing::png_rgba(5, 5);
  serve("/a.png", png, "image/png");
  const auto first = get("/a.png");
  // A picture is answered as raw bytes, not JSON; the value is printed in case an error came
  // instead.
  ASSERT_EQ(first.kind, testing::Answer::Kind::bytes) << first.value.dump();
  EXPECT_EQ(first.bytes, png);
  const fs::path file = file_of("/a.png");
  // 32 characters and the four of ".img".
  EXPECT_EQ(file.filename().string().size(), 36u);
  EXPECT_EQ(read_all(file), png);

  // Query and fragment do not matter; the stored bytes answer without a request.
  const auto again = hosted.invoke("media_cache_get", {{"url", peer.url("/a.png?v=2#x")}});
  EXPECT_EQ(again.bytes, png);
  EXPECT_EQ(peer.hits("/a.png"), 1);

  // An empty file is a miss: fetched again and overwritten.
  std::ofstream(file, std::ios::trunc).close();
  EXPECT_EQ(get("/a.png").bytes, png);
  EXPECT_EQ(peer.hits("/a.png"), 2);
  EXPECT_EQ(read_all(file), png);

  serve("/page", png, "text/html");
  // One byte over this command's limit of 32 MiB, which is 33554432.
  peer.reply("/big.png",
             PeerReply{.headers = {{"Content-Type", "image/png"}}, .generated_bytes = 33554433});
  // Errors are a single string here, code first, unlike the objects native_media_image answers
  // with.
  EXPECT_EQ(get("/page").value, Json("bad_content_type: unexpected content type"));
  EXPECT_EQ(get("/big.png").value, Json("too_large: larger than 33554432 bytes"));
  EXPECT_FALSE(fs::exists(file_of("/page")));
  EXPECT_FALSE(fs::exists(file_of("/big.png")));
  EXPECT_EQ(
      hosted.invoke("media_cache_get", {{"url", "http://" + peer.origin().substr(8) + "/a.png"}})
          .value,
      Json("not_https: only https URLs are allowed"));
}

TEST_F(MediaCacheGet, TheSixtyFourthStoreTrimsOldestFirst) {
  // Sparse files stand in for a full folder: 3 × 400 MiB listed, no disk used.
  const fs::path folder = cache() / "media-cache";
  fs::create_directories(folder);
  const char* names[] = {"00000000000000000000000000000001.img",
                         "00000000000000000000000000000002.img",
                         "00000000000000000000000000000003.img"};
  // The files are 30, 29 and 28 hours old, so the first name is the oldest.
  for (int i = 0; i < 3; ++i) {
    const fs::path p = folder / names[i];
    { std::ofstream(p).put('x'); }
    // Growing the file from one byte leaves a hole, so it lists as 400 MiB. The time is set
    // afterwards because resizing changes it.
    fs::resize_file(p, 400ull << 20);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(30 - i));
  }
  serve("/tiny.png", testing::png_rgba(1, 1), "image/png");

  // Counted up to a trim, so that of the stores below only the 64th trims.
  while (!count_remote_image_cache_store()) {
  }
  // Starts at 1, so this makes one store fewer than a trim needs.
  for (std::uint32_t stored = 1; stored < kStoresBetweenTrims; ++stored) {
    ASSERT_EQ(get("/tiny.png?n=" + std::to_string(stored)).kind, testing::Answer::Kind::bytes);
    // With the file left in place, the next get would be answered from it and would not count as a
    // store.
    fs::remove(file_of("/tiny.png"));
  }
  // A trim may still be running on the workers after the answer, so the folder is looked at only
  // once they are idle.
  hosted.app().runtime().wait_idle();
  EXPECT_TRUE(fs::exists(folder / names[0]));

  // This store completes the count and sets off the trim.
  ASSERT_EQ(get("/tiny.png").kind, testing::Answer::Kind::bytes);
  hosted.app().runtime().wait_idle();
  EXPECT_FALSE(fs::exists(folder / names[0]));  // 1200 MiB → 800 MiB: the oldest alone goes
  EXPECT_TRUE(fs::exists(folder / names[1]));
  EXPECT_TRUE(fs::exists(folder / names[2]));
  // The file just stored is the newest and must survive the trim it caused.
  EXPECT_TRUE(fs::exists(file_of("/tiny.png")));
}

}  // namespace
}  // namespace velmo::native_media
