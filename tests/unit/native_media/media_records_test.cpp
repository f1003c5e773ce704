// Media keys, the record's JSON and the first record of a key built from the cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/blake3_hash.h"
#include "hosted_app.h"
#include "ipc/events.h"
#include "media_fixtures.h"
#include "native_media/media_records.h"
#include "native_media/media_service.h"

namespace velmo::native_media {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::write_json;
using fixtures::key_of;
using fixtures::write_file;

// Checks how a URL becomes a cache key, how records and analysis metadata go to and from JSON, and
// how the first record of a key is derived from the files already in the cache. The key and JSON
// tests need no running app; the cache tests start a hosted app in a temporary home and go through
// its media service. That service holds the shared map of entries behind a lock, and the update
// functions change an entry there and send the whole record out as an event. A URL that cannot be
// parsed fails the test here but yields an empty key, so the caller goes on without reading a
// missing value.
MediaKey key_of_url(std::string_view text) {
  auto url = url::parse(text);
  EXPECT_TRUE(url) << text;
  return url ? media_key(*url) : MediaKey();
}

TEST(MediaKeys, SameMediaAcrossQueryFragmentHostCaseAndDefaultPort) {
  // The key is the BLAKE3 hex digest of the normalised URL text, so this URL, already in normal
  // form, hashes as it stands.
  const MediaKey key = key_of_url("https://cdn.example.com/v/clip.mp4");
  EXPECT_EQ(key, core::blake3_hex("https://cdn.example.com/v/clip.mp4"));
  EXPECT_TRUE(is_media_key(key));
  // Signed links change their query on each request. The query, the fragment, the case of the host
  // and the default port 443 must therefore stay out of the key, or the same clip would be cached
  // again.
  for (const char* same :
       {"https://cdn.example.com/v/clip.mp4?sig=1&exp=2", "https://CDN.Example.COM/v/clip.mp4#t=3",
        "https://cdn.example.com:443/v/clip.mp4?sig=other"}) {
    EXPECT_EQ(key_of_url(same), key) << same;
  }
  // These parts do tell media apart: a port other than the default, the scheme, and the case of
  // the path.
  for (const char* other :
       {"https://cdn.example.com:8443/v/clip.mp4", "http://cdn.example.com/v/clip.mp4",
        "https://cdn.example.com/v/Clip.mp4"}) {
    EXPECT_NE(key_of_url(other), key) << other;
  }
  // All the steps at once: the host goes to lower case, port 8443 stays because it is not the
  // default for https, "/a/../b.mp4" resolves to "/b.mp4", and the query is dropped.
  auto url = url::parse("https://CDN.example.com:8443/a/../b.mp4?x");
  EXPECT_EQ(media_key_source(*url), "https://cdn.example.com:8443/b.mp4");
}

// The comparison is on text, so the order of the keys counts as much as their values. Absent parts
// of a record are written as null, not left out.
TEST(MediaRecords, JsonKeepsEveryKeyInOrder) {
  MediaAsset fresh{"k", "https://h/p", MediaJobState::idle(), MediaJobState::idle(), {}, {}, {}};
  EXPECT_EQ(write_json(serialize_media_asset(fresh)),
            R"({"key":"k","source":"https://h/p","proxy":{"state":"idle"},)"
            R"("analysis":{"state":"idle"},"proxyPath":null,"meta":null,"encoder":null})");
  // Unlike the record, a state writes only the members it has: "progress" appears when running and
  // "error" when failed.
  const struct {
    MediaJobState state;
    const char* json;
  } states[] = {
      {MediaJobState::queued(), R"({"state":"queued"})"},
      {MediaJobState::running(0.5), R"({"state":"running","progress":0.5})"},
      {MediaJobState::ready(), R"({"state":"ready"})"},
      {MediaJobState::skipped(), R"({"state":"skipped"})"},
      {MediaJobState::failed("boom"), R"({"state":"failed","error":"boom"})"},
  };
  for (const auto& s : states) EXPECT_EQ(write_json(serialize_media_job_state(s.state)), s.json);

  AnalysisMeta meta;
  meta.duration = 12;
  meta.width = 640;
  meta.height = 360;
  meta.has_video = true;
  meta.peaks = PeaksMeta{10, 8000, 1200};
  // The duration was set to the integer 12 but is written as 12.0, since the field is a
  // floating-point number; width and height stay integers.
  EXPECT_EQ(
      write_json(serialize_analysis_meta(meta)),
      R"({"version":1,"duration":12.0,"width":640,"height":360,"hasVideo":true,)"
      R"("hasAudio":false,"sprite":null,"peaks":{"windowMs":10,"sampleRate":8000,"count":1200}})");
  // Reading back must give an equal value, with the null sprite returning as an absent one.
  EXPECT_EQ(read_analysis_meta(write_json(serialize_analysis_meta(meta))), meta);
}

// A listed key given twice refuses the record; keys the record skips are not read further, so
// whatever they hold (a key twice among them) does not count.
TEST(MediaRecords, AKeyTwiceRefusesTheRecordOnlyAmongItsOwnKeys) {
  // Left without its closing brace, so that each case can append members and close the object
  // itself. The sprite and peaks texts below are open in the same way.
  const std::string head = R"({"version":1,"duration":2.5,"width":64,"height":36,)"
                           R"("hasVideo":true,"hasAudio":true)";
  const std::string sprite = R"("interval":1,"count":2,"columns":2,"rows":1,"tileHeight":96,)"
                             R"("tileWidth":64,"path":"thumbs/k.jpg")";
  const std::string peaks = R"("windowMs":10,"sampleRate":8000,"count":250)";
  // The refused cases repeat a key with the same value, for example "width":64 twice, so the
  // refusal comes from the repetition and not from a conflict. The rule also holds inside "sprite"
  // and "peaks", while an unknown "x" may repeat at either level.
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {head + "}", true},
      {head + R"(,"x":{"a":1,"a":2}})", true},
      {head + R"(,"x":[{"a":1,"a":2}],"x":0})", true},
      {head + R"(,"sprite":{)" + sprite + R"(,"x":{"a":1,"a":2}}})", true},
      {head + R"(,"peaks":{)" + peaks + R"(,"x":{"a":1,"a":2}}})", true},
      {head + R"(,"width":64})", false},
      {head + R"(,"sprite":null,"sprite":null})", false},
      {head + R"(,"sprite":{)" + sprite + R"(,"rows":1}})", false},
      {head + R"(,"sprite":{)" + sprite + R"(,"path":"p"}})", false},
      {head + R"(,"peaks":{)" + peaks + R"(,"count":250}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_analysis_meta(c.text).has_value(), c.readable) << c.text;
  }
}

class CachedAsset : public ::testing::Test {
 protected:
  // The service is fetched here and not in a constructor because a failed ASSERT in SetUp keeps
  // the test body from running with a null service.
  void SetUp() override {
    auto s = media_service(hosted.app());
    ASSERT_TRUE(s) << s.error().message;
    service = *s;
  }
  MediaAsset load(const MediaKey& key) { return load_cached_asset(*service, key, "src"); }

  // Declared before the app, so the temporary home is in place when the app is built and is
  // removed only after the app is gone.
  velmo::testing::TempHome home;
  velmo::testing::HostedApp hosted;
  std::shared_ptr<MediaService> service;
};

// The smallest readable metadata used here: sprite and peaks may be missing altogether, unlike
// hasAudio, whose absence case '6' refuses.
constexpr const char* kVideoMeta =
    R"({"version":1,"duration":2.5,"width":64,"height":36,"hasVideo":true,"hasAudio":true})";

TEST_F(CachedAsset, RulesOfTheFirstRecord) {
  const fs::path& root = service->root;
  // Proxy and analysis are judged separately: in case '2' a proxy alone is ready while the
  // analysis stays idle. Case '4' gives the metadata as a positional array, and since it says
  // there is no video, the missing proxy is skipped instead of idle. Cases '5' to '8' are refused
  // for another version, a missing member, an incomplete sprite and broken JSON; each then counts
  // as no analysis at all.
  const struct {
    char key;
    const char* analysis;  // nullptr: none
    const char* proxy;     // nullptr: none
    const char* proxy_state;
    const char* analysis_state;
    bool has_meta;
  } cases[] = {
      {'0', nullptr, nullptr, "idle", "idle", false},
      {'1', kVideoMeta, "mp4", "ready", "ready", true},
      {'2', nullptr, "mp4", "ready", "idle", false},
      {'3', kVideoMeta, "", "idle", "ready", true},  // an empty proxy does not count
      {'4', R"([1,3.0,0,0,false,true,null,[10,8000,300]])", nullptr, "skipped", "ready", true},
      {'5', R"({"version":2,"duration":1,"width":1,"height":1,"hasVideo":false,"hasAudio":true})",
       nullptr, "idle", "idle", false},
      {'6', R"({"version":1,"duration":1,"width":1,"height":1,"hasVideo":true})", nullptr, "idle",
       "idle", false},
      {'7',
       R"({"version":1,"duration":1,"width":1,"height":1,"hasVideo":true,"hasAudio":true,)"
       R"("sprite":{"interval":1,"count":2,"columns":2,"rows":1,"tileHeight":96}})",
       nullptr, "idle", "idle", false},
      {'8', "{not json", nullptr, "idle", "idle", false},
  };
  for (const auto& c : cases) {
    // A key for each case keeps the files of earlier cases from affecting later ones.
    const MediaKey key = key_of(c.key);
    // A null pointer writes no file, whereas "" writes an empty one; case '3' depends on that
    // difference.
    if (c.analysis) write_file(analysis_json_path(root, key), c.analysis);
    if (c.proxy) write_file(proxy_path(root, key), c.proxy);
    const MediaAsset asset = load(key);
    const Json json = serialize_media_asset(asset);
    EXPECT_EQ(json["proxy"]["state"], c.proxy_state) << c.key;
    EXPECT_EQ(json["analysis"]["state"], c.analysis_state) << c.key;
    EXPECT_EQ(asset.meta.has_value(), c.has_meta) << c.key;
    // The encoder is null even beside a ready proxy: finding the file does not tell which encoder
    // made it.
    EXPECT_EQ(json["encoder"], nullptr);
    // The path is relative to the cache root and is given only for a ready proxy, so the empty
    // file of case '3' yields null.
    if (std::string(c.proxy_state) == "ready") {
      EXPECT_EQ(json["proxyPath"], "proxy/" + key + ".mp4");
    } else {
      EXPECT_EQ(json["proxyPath"], nullptr) << c.key;
    }
  }
}

TEST_F(CachedAsset, TouchesTheKeysFilesAndCreatesNone) {
  const MediaKey key = key_of('c');
  const fs::path proxy = write_file(proxy_path(service->root, key), "mp4");
  const fs::path sprite = write_file(sprite_path(service->root, key), "jpg");
  // Setting the files an hour back makes the touch visible even where file times are coarse.
  fixtures::age(proxy, 3600);
  fixtures::age(sprite, 3600);
  const auto before = fs::last_write_time(proxy);
  load(key);
  EXPECT_GT(fs::last_write_time(proxy), before);
  EXPECT_GT(fs::last_write_time(sprite), before);
  // Loading must not create the files it looks for, or a later load could take them for results.
  EXPECT_FALSE(fs::exists(analysis_json_path(service->root, key)));
  EXPECT_FALSE(fs::exists(peaks_path(service->root, key)));
}

TEST_F(CachedAsset, MarkAnalysisReadySkipsTheProxyOfAudioAndEmitsTheRecord) {
  const MediaKey key = key_of('d');
  MediaAssetEntry entry;
  entry.asset = load(key);
  // A queued proxy lets the test see that an analysis without video turns it into a skipped one.
  entry.asset.proxy = MediaJobState::queued();
  (*service->assets.lock())->emplace(key, entry);
  std::vector<Json> events;
  hosted.app().events().listen(
      std::string(ipc::event::native_media_update), host::EventTarget::all(),
      [&](std::string_view payload) { events.push_back(Json::parse(payload)); });
  AnalysisMeta audio;
  audio.has_audio = true;
  mark_analysis_ready(*service, key, audio);
  // No entry: nothing happens.
  mark_proxy_ready(*service, key_of('e'), "proxy/x.mp4", ProxyEncoder::libx264);
  // The listener has already run when the calls return, so the count can be checked at once. It is
  // one, not two, because the key without an entry sent nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["proxy"], (Json{{"state", "skipped"}}));
  EXPECT_EQ(events[0]["analysis"], (Json{{"state", "ready"}}));
  EXPECT_EQ(events[0]["meta"]["hasAudio"], true);

  // A proxy reported after the skip is still recorded, and the second event carries its encoder
  // and path.
  mark_proxy_ready(*service, key, "proxy/" + key + ".mp4", ProxyEncoder::libx264);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["encoder"], "libx264");
  EXPECT_EQ(events[1]["proxyPath"], "proxy/" + key + ".mp4");
}

// Changes of one record made on many threads at once: its events leave in the order of the
// changes (a copy may be dropped for a newer one, never sent after it), and the last is the record.
TEST_F(CachedAsset, UpdatesFromManyThreadsLeaveInTheOrderOfTheirChanges) {
  const MediaKey key = key_of('f');
  MediaAssetEntry entry;
  // The entry has to be in the map first, since an update for an unknown key does nothing.
  entry.asset = load(key);
  (*service->assets.lock())->emplace(key, entry);
  // Events may be delivered on any of the updating threads, so the list needs its own lock.
  std::mutex mutex;
  std::vector<double> sent;
  hosted.app().events().listen(std::string(ipc::event::native_media_update),
                               host::EventTarget::all(), [&](std::string_view payload) {
                                 const Json event = Json::parse(payload);
                                 std::lock_guard lock(mutex);
                                 sent.push_back(event["analysis"]["progress"].get<double>());
                               });
  constexpr int kThreads = 4;
  constexpr int kUpdates = 2000;
  int changes = 0;  // counted under the assets lock, so it numbers the changes in their order
  {
    // Leaving this block joins the threads, so the checks below see the finished list.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kUpdates; ++i) {
          update_media_asset(*service, key, [&](MediaAsset& asset) {
            // The progress value carries the number of the change, from 1 to 8000, which lets each
            // event be matched to its place in the order.
            asset.analysis = MediaJobState::running(++changes);
          });
        }
      });
    }
  }
  ASSERT_FALSE(sent.empty());
  // Finds the first neighbours where the earlier number is not smaller than the later. The
  // sequence 1, 3, 4 passes, as change 2 was merely dropped, while 1, 3, 2 stops at the 3, and a
  // repeated number stops it too.
  const auto behind = std::adjacent_find(sent.begin(), sent.end(), std::greater_equal<>());
  // The message is built only on failure, when there is a pair to read; at the end of the list it
  // would have nothing to point at.
  EXPECT_TRUE(behind == sent.end())
      << "change " << *(behind + 1) << " was sent after change " << *behind;
  // Intermediate copies may be dropped but the last may not: 4 threads with 2000 updates each must
  // end at 8000, both in the events and in the map.
  EXPECT_EQ(sent.back(), kThreads * kUpdates);
  EXPECT_EQ((*service->assets.lock())->at(key).asset.analysis,
            MediaJobState::running(kThreads * kUpdates));
}

}  // namespace
}  // namespace velmo::native_media
