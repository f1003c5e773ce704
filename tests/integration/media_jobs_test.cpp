// Media jobs end to end: a loopback HTTPS media host, the real ffprobe and FFmpeg through a
// runtime folder beside the test program, and the records the page would see.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/http/http.h"
#include "backend/url_policy.h"
#include "ffmpeg_run.h"
#include "hosted_app.h"
#include "https_peer.h"
#include "ipc/events.h"
#include "native_media/cache_paths.h"
#include "native_media/media_analysis.h"
#include "native_media/media_records.h"
#include "native_media/media_service.h"
#include "peaks_file.h"
#include "render-runtime/make_runtime.h"
#include "temp_dir.h"
#include "url/url.h"
#include "wait_until.h"

namespace velmo::native_media {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::HttpsPeer;
using testing::PeerReply;
using namespace std::chrono_literals;

constexpr std::string_view kMediaHost = "clips.storage.tarnex.ai";
// Guards against a lost event, not time limits: sanitizer builds and loaded machines are slow
// (the first proxy of a process probes every export encoder with a test encode).
constexpr auto kGuard = 420s;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Tiny sources made with the real ffmpeg when a test first asks for one: every test runs in a
// process of its own and needs one or three of them.
class Sources {
 public:
  // 160×120 video with stereo audio, 2 s.
  fs::path clip() {
    return made("clip.mp4", {"-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=2", "-f", "lavfi", "-i",
                             "sine=f=440:d=2", "-ac", "2", "-c:v", "libx264", "-preset",
                             "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  }
  // Audio only.
  fs::path tone() {
    return made("tone.m4a", {"-f", "lavfi", "-i", "sine=f=220:d=1", "-c:a", "aac"});
  }
  // Audio with a cover picture.
  fs::path cover() {
    const fs::path picture =
        made("cover.jpg", {"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1"});
    return made("cover.mp3",
                {"-f", "lavfi", "-i", "sine=f=330:d=1", "-i", picture.string(), "-map", "0:a",
                 "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "copy", "-id3v2_version", "3"});
  }
  // 321×241, no audio.
  fs::path odd() {
    return made("odd.mp4", {"-f", "lavfi", "-i", "testsrc=s=321x241:r=10:d=1", "-c:v", "mpeg4"});
  }
  fs::path long_clip() {
    return made("long.mp4", {"-f", "lavfi", "-i", "testsrc=s=640x360:r=25:d=30", "-c:v", "libx264",
                             "-preset", "ultrafast"});
  }
  // 2 s of uncompressed 1920×1080 video at 10 frames a second with stereo audio, about 62 MB:
  // removing a downloaded copy takes the file system milliseconds.
  fs::path large_clip() {
    return made("large.avi", {"-f", "lavfi", "-i", "testsrc=s=1920x1080:r=10:d=2", "-f", "lavfi",
                              "-i", "sine=f=440:d=2", "-ac", "2", "-c:v", "rawvideo", "-pix_fmt",
                              "yuv420p", "-c:a", "aac", "-shortest"});
  }
  // 64×48 at 10 frames a second, 1 s.
  fs::path animated_gif() {
    return made("anim.gif", {"-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=1"});
  }
  fs::path animated_png() {
    return made("anim.png", {"-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=1", "-f", "apng"});
  }
  fs::path still_png() {
    return made("still.png", {"-f", "lavfi", "-i", "color=c=blue:s=64x48", "-frames:v", "1"});
  }
  fs::path wavpack() {
    return made("tone.wv", {"-f", "lavfi", "-i", "sine=f=220:d=1", "-c:a", "wavpack"});
  }
  // Text sources that name a local file.
  fs::path written(const std::string& name, const std::string& text) {
    const fs::path file = dir_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  fs::path made(const std::string& name, std::vector<std::string> args) {
    const fs::path file = dir_ / name;
    if (!fs::exists(file)) {
      args.push_back(file.string());
      EXPECT_TRUE(testing::run_ffmpeg(args)) << "ffmpeg could not make " << name;
    }
    return file;
  }

  testing::TempDir dir_{"velmo-media-sources"};
};

Sources& sources() {
  static Sources* made = new Sources();
  return *made;
}

class MediaJobs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::runtime_beside_executable(); }

  void SetUp() override {
    backend::http::set_transport_overrides(
        {testing::test_ca_pem(),
         {std::string(kMediaHost) + ":443:127.0.0.1:" + std::to_string(peer.port())}});
    hosted.app().events().listen(std::string(ipc::event::native_media_update),
                                 host::EventTarget::all(), [this](std::string_view payload) {
                                   std::lock_guard lock(mutex_);
                                   events_.push_back(Json::parse(payload));
                                   changed_.notify_all();
                                 });
  }
  void TearDown() override {
    // Every job ends before the app goes: cancel whatever still runs and wait for the ends.
    hosted.invoke("native_media_cancel");
    hosted.app().runtime().wait_idle();
    backend::http::set_transport_overrides({});
  }

  static std::string url(std::string_view path) {
    return "https://" + std::string(kMediaHost) + std::string(path);
  }
  void serve(const std::string& path, const fs::path& file, std::string type = "video/mp4") {
    peer.reply(path, PeerReply{.headers = {{"Content-Type", type}}, .body = read_file(file)});
  }
  testing::Answer request(std::string_view path, bool proxy) {
    return hosted.invoke("native_media_request", {{"url", url(path)}, {"proxy", proxy}});
  }

  // The events of one key so far.
  std::vector<Json> events_of(const std::string& key) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const Json& e : events_) {
      if (e["key"] == key) out.push_back(e);
    }
    return out;
  }
  // Waits for an event of the key that satisfies the test.
  ::testing::AssertionResult wait_for(const std::string& key,
                                      const std::function<bool(const Json&)>& test) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kGuard, [&] {
          return std::any_of(events_.begin(), events_.end(),
                             [&](const Json& e) { return e["key"] == key && test(e); });
        })) {
      return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure() << "no such event of " << key << "; its events:";
    for (const Json& e : events_) {
      if (e["key"] == key) failure << "\n" << e.dump();
    }
    return failure;
  }
  static std::function<bool(const Json&)> phases(std::string analysis, std::string proxy) {
    return [=](const Json& e) {
      return e["analysis"]["state"] == analysis && e["proxy"]["state"] == proxy;
    };
  }
  fs::path root() { return (*media_service(hosted.app()))->root; }
  bool work_folder_empties() {
    return testing::wait_until([&] { return fs::is_empty(root() / kWorkFolder); }, kGuard);
  }
  std::size_t waiting_for_analysis() {
    return (*media_service(hosted.app()))->analysis_slots.waiting();
  }

  HttpsPeer peer{HttpsPeer::Options{.dns_names = {std::string(kMediaHost)}}};
  testing::TempHome home;
  testing::HostedApp hosted;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
};

// The position of the first event whose phase is in that state; the event count when none is.
std::size_t first(const std::vector<Json>& events, const char* phase, const char* state) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i][phase]["state"] == state) return i;
  }
  return events.size();
}

TEST_F(MediaJobs, VideoWithAudioGetsItsAnalysisThenItsProxy) {
  serve("/v/clip.mp4", sources().clip());
  const auto answer = request("/v/clip.mp4?sig=1", true);
  ASSERT_TRUE(answer.ok()) << answer.value.dump();
  const std::string key = answer.value["key"];
  EXPECT_EQ(answer.value["analysis"]["state"], "queued");
  EXPECT_EQ(answer.value["proxy"]["state"], "queued");
  ASSERT_TRUE(wait_for(key, phases("ready", "ready")));
  ASSERT_TRUE(work_folder_empties());

  const auto events = events_of(key);
  const std::size_t analysis_running = first(events, "analysis", "running");
  const std::size_t analysis_ready = first(events, "analysis", "ready");
  const std::size_t proxy_running = first(events, "proxy", "running");
  const std::size_t proxy_ready = first(events, "proxy", "ready");
  EXPECT_EQ(first(events, "analysis", "queued"), 0u);
  EXPECT_LT(analysis_running, analysis_ready);
  EXPECT_LT(analysis_ready, proxy_running);
  EXPECT_LT(proxy_running, proxy_ready);
  ASSERT_LT(proxy_ready, events.size());
  const Json& done = events[proxy_ready];
  EXPECT_EQ(done["encoder"], "libx264");
  EXPECT_EQ(done["proxyPath"], "proxy/" + key + ".mp4");
  const Json& meta = done["meta"];
  EXPECT_EQ(meta["width"], 160);
  EXPECT_EQ(meta["height"], 120);
  EXPECT_EQ(meta["hasAudio"], true);
  EXPECT_EQ(meta["sprite"]["path"], "thumbs/" + key + ".jpg");
  EXPECT_EQ(meta["sprite"]["count"], 8);
  EXPECT_EQ(meta["sprite"]["tileWidth"], 128);  // 96 high, 4:3

  for (const fs::path& file : {proxy_path(root(), key), analysis_json_path(root(), key),
                               sprite_path(root(), key), peaks_path(root(), key)}) {
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  const std::string peaks = read_file(peaks_path(root(), key));
  const auto pairs = testing::read_peaks_file(
      std::span(reinterpret_cast<const std::uint8_t*>(peaks.data()), peaks.size()));
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->size(), meta["peaks"]["count"].get<std::size_t>());
  EXPECT_NEAR(static_cast<double>(pairs->size()), 200, 10);  // 10 ms windows of 2 s
  const auto loudest =
      std::max_element(pairs->begin(), pairs->end(), [](auto a, auto b) { return a.max < b.max; });
  EXPECT_GT(loudest->max, 1000);  // the sine, not silence

  const auto answered = hosted.invoke("native_media_peaks", {{"key", key}});
  ASSERT_EQ(answered.kind, testing::Answer::Kind::bytes);
  EXPECT_EQ(std::string(answered.bytes.begin(), answered.bytes.end()), peaks);

  // The proxy: short side 120 kept (never enlarged), H.264 and stereo AAC.
  EXPECT_EQ(peer.hits("/v/clip.mp4"), 1);
}

TEST_F(MediaJobs, AudioAndCoverArtSkipTheProxyAndOddSizesGetOne) {
  serve("/a/tone.m4a", sources().tone(), "audio/mp4");
  serve("/a/cover.mp3", sources().cover(), "audio/mpeg");
  serve("/v/odd.mp4", sources().odd());
  const std::string tone = request("/a/tone.m4a", true).value["key"];
  const std::string cover = request("/a/cover.mp3", true).value["key"];
  const std::string odd = request("/v/odd.mp4", true).value["key"];
  for (const std::string& key : {tone, cover}) {
    ASSERT_TRUE(wait_for(key, phases("ready", "skipped"))) << key;
    const Json meta = events_of(key).back()["meta"];
    EXPECT_EQ(meta["hasVideo"], false);
    EXPECT_TRUE(meta["sprite"].is_null());
    EXPECT_FALSE(fs::exists(proxy_path(root(), key)));
    EXPECT_FALSE(fs::exists(sprite_path(root(), key)));
  }
  ASSERT_TRUE(wait_for(odd, phases("ready", "ready")));
  const Json meta = events_of(odd).back()["meta"];
  EXPECT_EQ(meta["width"], 321);
  EXPECT_TRUE(meta["peaks"].is_null());
  EXPECT_TRUE(fs::is_regular_file(proxy_path(root(), odd)));
  EXPECT_FALSE(fs::exists(peaks_path(root(), odd)));
}

TEST_F(MediaJobs, AnimatedGifAndWavPackAreMediaButPlaylistsListsAndPicturesAreNot) {
  serve("/m/anim.gif", sources().animated_gif(), "image/gif");
  serve("/m/tone.wv", sources().wavpack(), "audio/x-wavpack");
  const std::string gif = request("/m/anim.gif", true).value["key"];
  const std::string wv = request("/m/tone.wv", true).value["key"];

  // The list and the playlist name a local file, which must never be read into the cache.
  const std::string local = sources().tone().string();
  const std::string concat = "ffconcat version 1.0\nfile '" + local + "'\n";
  const std::string playlist =
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile://" + local + "\n#EXT-X-ENDLIST\n";
  const struct {
    const char* path;
    fs::path file;
  } refused[] = {
      {"/r/list.txt", sources().written("list.txt", concat)},
      {"/r/list.m3u8", sources().written("list.m3u8", playlist)},
      {"/r/anim.png", sources().animated_png()},
      {"/r/still.png", sources().still_png()},
  };
  for (const auto& r : refused) {
    serve(r.path, r.file, "application/octet-stream");
    const std::string key = request(r.path, false).value["key"];
    ASSERT_TRUE(wait_for(key, [](const Json& e) { return e["analysis"]["state"] == "failed"; }))
        << r.path;
    const std::string error = events_of(key).back()["analysis"]["error"];
    EXPECT_TRUE(error.starts_with("ffprobe failed: ")) << r.path << ": " << error;
    EXPECT_NE(error.find("not on whitelist"), std::string::npos) << r.path << ": " << error;
  }

  // Waits for the job's end, so a refused source fails at once with its text.
  const auto ended = [](const Json& e) {
    const Json& proxy = e["proxy"]["state"];
    return e["analysis"]["state"] == "failed" ||
           (e["analysis"]["state"] == "ready" && proxy != "queued" && proxy != "running");
  };
  ASSERT_TRUE(wait_for(gif, ended));
  const Json gif_done = events_of(gif).back();
  ASSERT_EQ(gif_done["analysis"]["state"], "ready") << gif_done.dump();
  EXPECT_EQ(gif_done["proxy"]["state"], "ready") << gif_done.dump();
  EXPECT_EQ(gif_done["meta"]["width"], 64);
  EXPECT_EQ(gif_done["meta"]["hasVideo"], true);
  EXPECT_TRUE(fs::is_regular_file(sprite_path(root(), gif)));
  EXPECT_TRUE(fs::is_regular_file(proxy_path(root(), gif)));

  ASSERT_TRUE(wait_for(wv, ended));
  const Json wv_done = events_of(wv).back();
  ASSERT_EQ(wv_done["analysis"]["state"], "ready") << wv_done.dump();
  EXPECT_EQ(wv_done["proxy"]["state"], "skipped") << wv_done.dump();
  EXPECT_EQ(wv_done["meta"]["hasAudio"], true);
  EXPECT_NEAR(wv_done["meta"]["duration"].get<double>(), 1.0, 0.05);
  EXPECT_TRUE(fs::is_regular_file(peaks_path(root(), wv)));
}

// The page asks for the proxy once the analysis-only job of its media has reported the analysis
// ready and begun to end, removing its large download: the request finds the job still active or
// already ended, and either way the proxy is made.
TEST_F(MediaJobs, AProxyAskedForAsAnAnalysisOnlyJobEndsIsMade) {
  const std::string source = read_file(sources().large_clip());
  constexpr int kRounds = 10;
  std::vector<std::string> lost;
  for (int round = 0; round < kRounds; ++round) {
    const std::string path = "/e/" + std::to_string(round) + ".avi";
    peer.reply(path, PeerReply{.headers = {{"Content-Type", "video/x-msvideo"}}, .body = source});
    const std::string key = request(path, false).value["key"];
    ASSERT_TRUE(wait_for(key, [](const Json& e) { return e["analysis"]["state"] == "ready"; }));
    // The download goes as the job ends; looked for without pause, so the request follows at once.
    const fs::path work = work_file_path(root(), key);
    ASSERT_TRUE(testing::wait_until([&] { return !fs::exists(work); }, kGuard, 0ms))
        << "the analysis-only job of round " << round << " never removed its download";
    ASSERT_TRUE(request(path, true).ok());
    // Every job has ended, the one that makes the proxy included, and so has every event.
    hosted.app().runtime().wait_idle();
    peer.reply(path, PeerReply{.status = 404});  // the source's copy in the peer goes
    const auto events = events_of(key);
    if (first(events, "proxy", "ready") == events.size()) {
      lost.push_back(std::to_string(round) + ": " + events.back().dump());
    }
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kRounds
                            << " proxies asked for as the job ended were never made; the first "
                               "such round and its last event: "
                            << lost.front();
  ASSERT_TRUE(work_folder_empties());
}

TEST_F(MediaJobs, CachedMediaAnswersReadyWithoutAJob) {
  serve("/v/clip.mp4", sources().clip());
  const std::string key = request("/v/clip.mp4", true).value["key"];
  ASSERT_TRUE(wait_for(key, phases("ready", "ready")));
  hosted.app().runtime().wait_idle();  // the job's last update is out
  const std::size_t seen = events_of(key).size();

  const auto again = request("/v/clip.mp4?other=query", false);
  EXPECT_EQ(again.value["analysis"]["state"], "ready");
  EXPECT_EQ(again.value["proxy"]["state"], "ready");
  EXPECT_EQ(again.value["encoder"], "libx264");
  hosted.app().runtime().wait_idle();
  EXPECT_EQ(events_of(key).size(), seen);
  EXPECT_EQ(peer.hits("/v/clip.mp4"), 1);
}

TEST_F(MediaJobs, CancelDuringTheTranscodeEndsWithNothingLeft) {
  serve("/v/long.mp4", sources().long_clip());
  const std::string key = request("/v/long.mp4", true).value["key"];
  ASSERT_TRUE(wait_for(key, [](const Json& e) { return e["proxy"]["state"] == "running"; }));
  EXPECT_TRUE(hosted.invoke("native_media_cancel", {{"url", url("/v/long.mp4")}}).ok());
  ASSERT_TRUE(wait_for(key, phases("ready", "idle")));
  ASSERT_TRUE(work_folder_empties());
  EXPECT_FALSE(fs::exists(proxy_path(root(), key)));
  EXPECT_FALSE(fs::exists(part_path(proxy_path(root(), key))));
}

TEST_F(MediaJobs, CancelOfAStalledDownloadEndsItAndAWaitingOneTakesItsPermit) {
  // Four downloads that never finish: two hold the analysis permits, the others wait. Which two
  // begin to wait first is the scheduler's choice, so the test counts rather than names them.
  const std::vector<std::string> paths = {"/s/1.mp4", "/s/2.mp4", "/s/3.mp4", "/s/4.mp4"};
  for (const auto& path : paths) {
    peer.reply(path, PeerReply{.headers = {{"Content-Type", "video/mp4"}},
                               .body = std::string(4096, 'x'),
                               .announced_length = 1 << 20,
                               .stall_body = true});
  }
  std::vector<std::string> keys;
  for (const auto& path : paths) keys.push_back(request(path, false).value["key"]);
  auto started = [&] {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (peer.hits(paths[i]) > 0) out.push_back(i);
    }
    return out;
  };
  // Settled: `count` downloads reached the peer and the rest wait in line for a permit.
  auto settle = [&](std::size_t count) {
    return testing::wait_until(
        [&] { return started().size() >= count && waiting_for_analysis() == paths.size() - count; },
        kGuard);
  };
  ASSERT_TRUE(settle(2)) << "two downloads at the peer and two waiting for a permit; "
                         << started().size() << " started, " << waiting_for_analysis()
                         << " waiting";
  const std::vector<std::size_t> running = started();
  ASSERT_EQ(running.size(), 2u);

  // The stalled peer sends nothing more: only the stop token can end that download.
  const std::size_t cancelled = running[0];
  EXPECT_TRUE(hosted.invoke("native_media_cancel", {{"url", url(paths[cancelled])}}).ok());
  ASSERT_TRUE(wait_for(keys[cancelled], phases("idle", "idle")));
  ASSERT_TRUE(settle(3)) << "three downloads at the peer and one waiting for a permit; "
                         << started().size() << " started, " << waiting_for_analysis()
                         << " waiting";
  EXPECT_EQ(started().size(), 3u);  // the last one still waits for a permit
  EXPECT_FALSE(fs::exists(work_file_path(root(), keys[cancelled])));
  EXPECT_FALSE(fs::exists(part_path(work_file_path(root(), keys[cancelled]))));

  EXPECT_TRUE(hosted.invoke("native_media_cancel").ok());
  for (const auto& key : keys) ASSERT_TRUE(wait_for(key, phases("idle", "idle"))) << key;
  ASSERT_TRUE(work_folder_empties());
}

TEST_F(MediaJobs, ADownloadThatGoesQuietFailsItsJob) {
  struct ShortIdleLimit {
    ShortIdleLimit() { backend::set_policy_idle_limit_override(300ms); }
    ~ShortIdleLimit() { backend::set_policy_idle_limit_override(std::nullopt); }
  } short_limit;
  peer.reply("/q/quiet.mp4", PeerReply{.headers = {{"Content-Type", "video/mp4"}},
                                       .body = std::string(4096, 'x'),
                                       .announced_length = 1 << 20,
                                       .stall_body = true});
  const std::string key = request("/q/quiet.mp4", false).value["key"];
  ASSERT_TRUE(wait_for(key, [](const Json& e) { return e["analysis"]["state"] == "failed"; }));
  const auto events = events_of(key);
  EXPECT_EQ(events[first(events, "analysis", "failed")]["analysis"]["error"],
            "download failed: no data for 300 ms");
  ASSERT_TRUE(work_folder_empties());
}

// Twice as many spinning threads as cores while switched on: the others then lose the processor
// between any two of their steps, as on a machine busy with other work. They end with the object.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
      threads_.emplace_back([this](std::stop_token stop) {
        while (!stop.stop_requested()) on_.wait(false);
      });
    }
  }
  ~BusyCores() {
    for (auto& thread : threads_) thread.request_stop();
    set(true);
  }
  void set(bool on) {
    on_ = on;
    on_.notify_all();
  }

 private:
  std::atomic<bool> on_{false};
  std::vector<std::jthread> threads_;
};

// Media whose host refuses the connection fail as soon as their jobs run, on other threads than
// the requests that queued them, while the machine is busy: each media's last event must still be
// its record as the overview reads it, or the page waits for ever on a stale state.
TEST_F(MediaJobs, ManyMediaFailingAtOnceEndWithTheirRecordsAsTheLastEvent) {
  backend::http::set_transport_overrides(
      {testing::test_ca_pem(),
       {std::string(kMediaHost) + ":443:127.0.0.1:" + std::to_string(testing::closed_port())}});
  BusyCores busy;
  constexpr int kRounds = 10;
  constexpr int kMediaPerRound = 100;
  constexpr int kRequesters = 4;
  std::vector<std::string> stale;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> keys(kMediaPerRound);
    {
      busy.set(true);
      std::vector<std::jthread> requesters;
      for (int r = 0; r < kRequesters; ++r) {
        requesters.emplace_back([&, r] {
          for (int i = r; i < kMediaPerRound; i += kRequesters) {
            const std::string path =
                "/f/" + std::to_string(round) + "-" + std::to_string(i) + ".mp4";
            keys[i] = request(path, true).value["key"];
          }
        });
      }
      for (auto& requester : requesters) requester.join();
      busy.set(false);
    }
    // Every job has ended, and with it every event it sends.
    core::Runtime::global().wait_idle();
    const auto overview = hosted.invoke("native_media_overview");
    ASSERT_TRUE(overview.ok()) << overview.value.dump();
    std::map<std::string, Json> records;
    for (const Json& asset : overview.value["assets"]) records[asset["key"]] = asset;
    for (const std::string& key : keys) {
      const auto events = events_of(key);
      ASSERT_FALSE(events.empty()) << key;
      ASSERT_EQ(records[key]["analysis"]["state"], "failed") << records[key].dump();
      if (events.back() != records[key]) {
        stale.push_back(events.back().dump() + "\n  record: " + records[key].dump());
      }
    }
  }
  EXPECT_TRUE(stale.empty()) << stale.size() << " of " << kRounds * kMediaPerRound
                             << " media end on an event that is not their record; the first: "
                             << stale.front();
}

// A failed analysis leaves none of its partial files: the peaks whose partial file cannot be
// made, the sheet or the record that cannot take their place.
TEST_F(MediaJobs, AFailedAnalysisRemovesItsPartialFiles) {
  const struct {
    const char* name;
    std::function<fs::path(const MediaKey&)> final_file;
    bool at_part;  // a folder holds the partial file's name, else the final name
    const char* error;
  } cases[] = {
      {"peaks", [&](const MediaKey& k) { return peaks_path(root(), k); }, true,
       "File exists (os error 17)"},
      {"sheet", [&](const MediaKey& k) { return sprite_path(root(), k); }, false,
       "could not store the result: Is a directory (os error 21)"},
      {"record", [&](const MediaKey& k) { return analysis_json_path(root(), k); }, false,
       "could not store the result: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/p/") + c.name + "/clip.mp4";
    serve(path, sources().clip());
    const MediaKey key = media_key(*url::parse(url(path)));
    const fs::path final_file = c.final_file(key);
    const fs::path taken = c.at_part ? part_path(final_file) : final_file;
    fs::create_directories(taken / "inside");
    ASSERT_EQ(request(path, false).value["key"], key);
    ASSERT_TRUE(wait_for(key, [](const Json& e) { return e["analysis"]["state"] == "failed"; }));
    EXPECT_EQ(events_of(key).back()["analysis"]["error"], c.error);
    ASSERT_TRUE(work_folder_empties());
    for (const fs::path& file :
         {sprite_path(root(), key), peaks_path(root(), key), analysis_json_path(root(), key)}) {
      if (part_path(file) == taken) continue;  // another's folder is not ours to remove
      EXPECT_FALSE(fs::exists(fs::symlink_status(part_path(file)))) << part_path(file);
    }
  }
}

// Links another program left at every partial file's name: the download, the peaks, the record,
// the proxy and the sheet are each written where they belong, and nothing outside is touched.
TEST_F(MediaJobs, PartialFilesAreNeverWrittenThroughALink) {
  serve("/l/clip.mp4", sources().clip());
  const MediaKey key = media_key(*url::parse(url("/l/clip.mp4")));
  const fs::path outside = home.path() / "Documents";
  fs::create_directories(outside);
  const fs::path finals[] = {work_file_path(root(), key), peaks_path(root(), key),
                             analysis_json_path(root(), key), proxy_path(root(), key),
                             sprite_path(root(), key)};
  for (const fs::path& final_file : finals) {
    const fs::path target = outside / final_file.filename();
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, part_path(final_file));
  }
  ASSERT_EQ(request("/l/clip.mp4", true).value["key"], key);
  ASSERT_TRUE(wait_for(key, phases("ready", "ready")));
  ASSERT_TRUE(work_folder_empties());
  for (const fs::path& final_file : finals) {
    SCOPED_TRACE(final_file.filename().string());
    EXPECT_TRUE(read_file(outside / final_file.filename()) == "untouched");
    if (final_file.parent_path().filename() != kWorkFolder) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(final_file)));
    }
  }
}

// A cache cleaner empties the cache while the program runs: the next job makes the folders it
// needs again.
TEST_F(MediaJobs, AJobAfterTheCacheWasDeletedMakesItsFolders) {
  serve("/c/first.m4a", sources().tone(), "audio/mp4");
  serve("/c/second.m4a", sources().tone(), "audio/mp4");
  const std::string first = request("/c/first.m4a", true).value["key"];
  ASSERT_TRUE(wait_for(first, phases("ready", "skipped")));
  hosted.app().runtime().wait_idle();
  fs::remove_all(root());

  const std::string second = request("/c/second.m4a", true).value["key"];
  ASSERT_TRUE(wait_for(second, [](const Json& e) {
    return e["analysis"]["state"] == "ready" || e["analysis"]["state"] == "failed";
  }));
  EXPECT_EQ(events_of(second).back()["analysis"]["state"], "ready") << events_of(second).back();
  EXPECT_TRUE(fs::is_regular_file(peaks_path(root(), second)));
}

}  // namespace
}  // namespace velmo::native_media
