// The media engine's table commands through the ipc driver, with a seeded cache in a temporary
// home.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "driver_process.h"
#include "https_peer.h"
#include "media_driver_job.h"
#include "render-runtime/make_runtime.h"
#include "temp_dir.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using core::Json;

using testing::driver_call;
using testing::HttpsPeer;
using testing::PeerReply;

void write_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MediaDriver, SettingsOverviewClearAndCancelAnswerAsThePageExpects) {
  testing::TempDir home("velmo-media-home");
  const fs::path root = home / ".cache/ai.tarnex.velmo/editor-media";
  const fs::path settings = home / ".config/ai.tarnex.velmo/native-media.json";
  const std::string a(64, 'a'), b(64, 'b');
  write_file(root / "proxy" / (a + ".mp4"), 1000);
  write_file(root / "analysis" / (a + ".jpg"), 200);
  write_file(root / "image" / (b + "-512.png"), 30);
  write_file(root / "work" / (b + ".src"), 5000);  // emptied at start, never counted
  write_file(root / "proxy" / "notes.txt", 7);     // not a cache file

  const auto run = testing::run_driver(
      {
          driver_call("before", "native_media_overview"),
          driver_call("set", "native_media_settings_set",
                      Json{{"settings", {{"proxiesEnabled", false}, {"maxCacheBytes", 1}}}}),
          driver_call("bad-set", "native_media_settings_set",
                      Json{{"settings", {{"maxCacheBytes", 1.5}}}}),
          driver_call("cancel-bad", "native_media_cancel", Json{{"url", "not a url"}}),
          driver_call("cancel-one", "native_media_cancel",
                      Json{{"url", "https://cdn.example.com/a.mp4"}}),
          driver_call("cancel-all", "native_media_cancel"),
          driver_call("cancel-null", "native_media_cancel", Json{{"url", nullptr}}),
          driver_call("clear", "native_media_clear"),
          Json{{"control", "await"}, {"id", "clear"}},
          driver_call("after", "native_media_overview"),
      },
      home.path());
  ASSERT_FALSE(run.timed_out) << run.stderr_text;

  EXPECT_EQ(run.answer("before")["ok"],
            (Json{{"assets", Json::array()},
                  {"settings", {{"proxiesEnabled", true}, {"maxCacheBytes", 5368709120}}},
                  {"cacheBytes", 1230}}));
  EXPECT_EQ(run.answer("set")["ok"],
            (Json{{"proxiesEnabled", false}, {"maxCacheBytes", 536870912}}));
  EXPECT_EQ(read_file(settings),
            "{\n  \"proxiesEnabled\": false,\n  \"maxCacheBytes\": 536870912\n}");
  ASSERT_TRUE(run.answer("bad-set")["err"].is_string()) << run.answer("bad-set");
  EXPECT_TRUE(run.answer("bad-set")["err"].get<std::string>().starts_with(
      "invalid args `settings` for command `native_media_settings_set`"));
  EXPECT_EQ(run.answer("cancel-bad")["err"],
            (Json{{"code", "invalid_url"}, {"message", "not a valid URL"}}));
  for (const char* id : {"cancel-one", "cancel-all", "cancel-null"}) {
    EXPECT_TRUE(run.answer(id).contains("ok")) << id << run.answer(id);
    EXPECT_EQ(run.answer(id)["ok"], nullptr) << id;
  }
  EXPECT_EQ(run.answer("clear")["ok"], (Json{{"evictedKeys", 2}, {"remainingBytes", 0}}));
  EXPECT_EQ(run.answer("after")["ok"]["cacheBytes"], 0);
  EXPECT_EQ(run.answer("after")["ok"]["settings"],
            (Json{{"proxiesEnabled", false}, {"maxCacheBytes", 536870912}}));
  EXPECT_FALSE(fs::exists(root / "work" / (b + ".src")));
  EXPECT_TRUE(fs::exists(root / "proxy" / "notes.txt"));
  EXPECT_TRUE(run.events().empty());
}

// A settings file that cannot be read gives the defaults; a save that cannot replace it answers
// the system's text and keeps the settings in memory.
TEST(MediaDriver, ASettingsPathThatIsAFolderReadsAsTheDefaultsAndRefusesTheSave) {
  testing::TempDir home("velmo-media-settings-folder");
  const fs::path settings = home / ".config/ai.tarnex.velmo/native-media.json";
  fs::create_directories(settings / "inside");
  const Json defaults{{"proxiesEnabled", true}, {"maxCacheBytes", 5368709120}};

  const auto run = testing::run_driver(
      {
          driver_call("before", "native_media_overview"),
          driver_call("set", "native_media_settings_set",
                      Json{{"settings", {{"proxiesEnabled", false}}}}),
          driver_call("after", "native_media_overview"),
      },
      home.path());
  ASSERT_FALSE(run.timed_out) << run.stderr_text;
  EXPECT_EQ(run.answer("before")["ok"]["settings"], defaults) << run.answer("before");
  EXPECT_EQ(run.answer("set")["err"],
            (Json{{"code", "io"},
                  {"message", "settings could not be saved: Is a directory (os error 21)"}}));
  EXPECT_EQ(run.answer("after")["ok"]["settings"], defaults) << run.answer("after");
  EXPECT_TRUE(fs::is_directory(settings / "inside"));
}

TEST(MediaDriver, EveryTableCommandAnswersNoCacheDirectoryWithoutAHome) {
  testing::TempDir home("velmo-media-nohome");
  // A relative HOME leaves the application without a cache folder. It is taken from inside the
  // temporary folder, so that the run leaves nothing where the test was started.
  const fs::path started_in = fs::current_path();
  fs::current_path(home.path());
  const auto run = testing::run_driver(
      {driver_call("o", "native_media_overview"), driver_call("c", "native_media_clear"),
       driver_call("x", "native_media_cancel")},
      "relative-home");
  fs::current_path(started_in);
  ASSERT_FALSE(run.timed_out) << run.stderr_text;
  for (const char* id : {"o", "c", "x"}) {
    EXPECT_EQ(run.answer(id)["err"], (Json{{"code", "io"}, {"message", "no cache directory"}}))
        << id;
  }
}

// The job of a media cancelled while it waits for an analysis permit is only winding down: a
// request then asks for a new job once it ends. Withdrawing the media again before that end (by a
// cancel, or by turning proxies off while its proxy is queued) leaves nothing to start.
TEST(MediaDriver, ARequestDuringAWindingDownJobStartsANewJobUnlessWithdrawnAgain) {
  const struct {
    const char* name;
    bool proxy;
    Json withdraw;  // null: the request stands
  } cases[] = {
      {"request stands", false, nullptr},
      {"cancel", false, Json{{"cmd", "native_media_cancel"}}},
      {"proxies off", true,
       Json{{"cmd", "native_media_settings_set"},
            {"args", {{"settings", {{"proxiesEnabled", false}}}}}}},
  };
  // A job looks for its programs before it downloads.
  testing::runtime_beside(testing::driver_path().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the peer, so that the peer's threads are joined before the folder is removed.
    testing::TempDir home("velmo-media-withdrawn");
    HttpsPeer peer;
    for (const char* path : {"/s/a.mp4", "/s/b.mp4", "/s/c.mp4"}) {
      peer.reply(path, PeerReply{.headers = {{"Content-Type", "video/mp4"}},
                                 .body = std::string(4096, 'x'),
                                 .announced_length = 1 << 20,
                                 .stall_body = true});
    }
    testing::DriverSession driver(home.path());
    ASSERT_TRUE(driver.started());
    driver.send(Json{{"control", "transport"},
                     {"trust_roots_file", testing::test_ca_file()},
                     {"connect_to", Json::array()}});
    driver.send(driver_call("origins", "configure_api_origins",
                            Json{{"origins", Json::array({peer.origin()})}}));
    ASSERT_EQ(driver.wait_for_answer("origins")["ok"], nullptr);
    const auto request = [&](const std::string& id, const char* path, bool proxy) {
      driver.send(
          driver_call(id, "native_media_request", Json{{"url", peer.url(path)}, {"proxy", proxy}}));
      return driver.wait_for_answer(id);
    };

    // Both analysis permits are held by downloads that never end.
    for (const char* path : {"/s/a.mp4", "/s/b.mp4"}) {
      ASSERT_TRUE(request(path, path, false).contains("ok"));
      ASSERT_TRUE(peer.wait_for_hits(path, 1, std::chrono::seconds(60)))
          << "no download of " << path;
    }
    const Json first = request("c1", "/s/c.mp4", c.proxy);
    ASSERT_EQ(first["ok"]["analysis"]["state"], "queued") << first;
    const std::string key = first["ok"]["key"];
    driver.send(driver_call("cancel", "native_media_cancel", Json{{"url", peer.url("/s/c.mp4")}}));
    ASSERT_EQ(driver.wait_for_answer("cancel")["ok"], nullptr);
    ASSERT_TRUE(request("c2", "/s/c.mp4", c.proxy).contains("ok"));
    if (!c.withdraw.is_null()) {
      Json withdraw = c.withdraw;
      withdraw["id"] = "withdraw";
      if (!withdraw.contains("args")) withdraw["args"] = Json{{"url", peer.url("/s/c.mp4")}};
      driver.send(withdraw);
      ASSERT_TRUE(driver.wait_for_answer("withdraw").contains("ok"))
          << driver.wait_for_answer("withdraw");
    }

    // A permit comes free: the cancelled job takes it and ends at once.
    driver.send(driver_call("free", "native_media_cancel", Json{{"url", peer.url("/s/a.mp4")}}));
    if (c.withdraw.is_null()) {
      EXPECT_TRUE(peer.wait_for_hits("/s/c.mp4", 1, std::chrono::seconds(60)))
          << "no new job downloaded the media";
    } else {
      const auto ended = driver.wait_for([&](const Json& line) {
        return peer.hits("/s/c.mp4") > 0 ||
               (line.contains("event") && line["payload"]["key"] == key &&
                line["payload"]["analysis"]["state"] == "idle");
      });
      EXPECT_TRUE(ended) << "no end of the cancelled job";
      EXPECT_EQ(peer.hits("/s/c.mp4"), 0) << "the withdrawn media was downloaded";
    }

    driver.send(driver_call("all", "native_media_cancel"));
    const auto run = driver.finish();
    EXPECT_FALSE(run.timed_out) << run.stderr_text;
    EXPECT_EQ(peer.hits("/s/c.mp4"), c.withdraw.is_null() ? 1 : 0);
  }
}

// Without a renderer runtime the engine runs the system's FFmpeg and ffprobe. What they print is
// bounded: stand-ins in a runtime folder that flood one of their outputs end both phases with the
// texts the engine keeps of it. The floods' driver gets a data limit far above what reading them
// takes, so that a reader holding them fails the job instead of taking the machine's memory (not
// under the sanitizers, whose shadow memory counts as data).
TEST(MediaDriver, TheSystemsFfmpegMakesTheMediaAndFloodedOutputsAreCut) {
  constexpr const char* kFlood = "head -c 268435456 /dev/zero";
  const std::string e_flood = std::string(kFlood) + " | tr '\\0' e";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::optional<std::uint64_t> flood_limit;
#else
  const std::optional<std::uint64_t> flood_limit = std::uint64_t{256} << 20;
#endif
  const struct {
    const char* name;
    const char* program;  // the stand-in in the runtime folder; nullptr: no runtime at all
    std::string script;
    Json analysis;
    Json proxy;
  } cases[] = {
      {"no renderer runtime", nullptr, "", Json{{"state", "ready"}}, Json{{"state", "ready"}}},
      {"FFmpeg floods its standard error", "ffmpeg", e_flood + " >&2; exit 1",
       Json{{"state", "failed"}, {"error", std::string(400, 'e')}},
       Json{{"state", "failed"}, {"error", std::string(400, 'e')}}},
      {"ffprobe floods its standard output", "ffprobe", kFlood,
       Json{{"state", "failed"}, {"error", "ffprobe output is not JSON"}},
       Json{{"state", "failed"}, {"error", "ffprobe output is not JSON"}}},
      {"ffprobe floods its standard error", "ffprobe", e_flood + " >&2; exit 1",
       Json{{"state", "failed"}, {"error", "ffprobe failed: " + std::string(300, 'e')}},
       Json{{"state", "failed"}, {"error", "ffprobe failed: " + std::string(300, 'e')}}},
  };
  testing::TempDir sources("velmo-media-sources");
  const std::string clip = testing::small_clip(sources.path());
  ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the clip";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder("velmo-driver-folder");
    testing::TempDir home("velmo-media-home");
    testing::DriverOptions options{testing::driver_in(folder.path()), std::nullopt};
    if (c.program) {
      const fs::path runtime = folder / "render-runtime";
      testing::make_runtime_folder(runtime);
      const fs::path stand_in = runtime / "binaries" / c.program;
      fs::remove(stand_in);
      std::ofstream(stand_in) << "#!/bin/sh\n" << c.script << "\n";
      fs::permissions(stand_in, fs::perms::owner_all);
      options.data_limit = flood_limit;
    }
    const Json record = testing::media_job_through_driver(home.path(), clip, options);
    ASSERT_TRUE(record.is_object()) << record.get<std::string>();
    EXPECT_EQ(record["analysis"], c.analysis);
    EXPECT_EQ(record["proxy"], c.proxy);
    if (!c.program) {
      EXPECT_EQ(record["encoder"], "libx264");
      const fs::path root = home / ".cache/ai.tarnex.velmo/editor-media";
      const std::string key = record["key"];
      EXPECT_EQ(record["proxyPath"], "proxy/" + key + ".mp4");
      EXPECT_GT(fs::file_size(root / "proxy" / (key + ".mp4")), 0u);
      EXPECT_EQ(record["meta"]["hasAudio"], true);
    }
  }
}

}  // namespace
}  // namespace velmo
