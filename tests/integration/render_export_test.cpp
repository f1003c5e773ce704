// Exports as the page starts them, on the real start-up: a loopback peer as the configured
// backend answering the render plan, a second one standing in for the media host, and the
// stand-in renderer worker.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "backend/http/http.h"
#include "core/child_runner.h"
#include "core/process_tree.h"
#include "hosted_app.h"
#include "https_peer.h"
#include "process_ended.h"
#include "render-runtime/make_runtime.h"
#include "render/render_jobs.h"
#include "scoped_environment.h"
#include "wait_until.h"

namespace velmo::render {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using testing::Answer;
using testing::HttpsPeer;
using testing::PeerReply;

// The route a job posts its library sources to. Tests also count its hits, to show that a refused
// start sent the backend no plan request.
constexpr const char* kPlan = "/v1/assets/render-plan";

// A file that cannot be opened reads as empty text, so a comparison with the expected content
// fails instead of throwing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

PeerReply json_reply(const Json& body, int status = 200) {
  return PeerReply{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// One hosted app between two loopback peers. SetUp gives both peers good replies; a test that
// needs a failure replaces one before it calls start(), then follows the job by its id through
// wait_ended() and status(). What a job leaves behind is read from the app's own state: the job
// table, the credentials and the folder below "render-assets".
struct RenderExport : ::testing::Test {
  void SetUp() override {
    testing::runtime_beside_executable();
    // The plan's URLs name media.test on the default HTTPS port. This entry sends those
    // connections to the local peer's port, and the test CA lets its certificate be accepted.
    backend::http::set_transport_overrides(
        {testing::test_ca_pem(), {"media.test:443:127.0.0.1:" + std::to_string(media.port())}});
    // Has to come before any start: an export whose apiBase is not a configured origin is refused,
    // as the "foreign base" case shows.
    ASSERT_TRUE(
        hosted.invoke("configure_api_origins", {{"origins", Json::array({api.origin()})}}).ok());
    api.reply(kPlan, json_reply(plan()));
    media.reply("/a.mp4", PeerReply{.body = "first file"});
    media.reply("/b.png", PeerReply{.body = "second"});
  }
  // The overrides are set through a free function and not on the fixture's objects, so they are
  // emptied here; otherwise the next user would dial the port of a peer that is gone.
  void TearDown() override { backend::http::set_transport_overrides({}); }

  static Json plan() {
    return {{"assets",
             {{{"id", "a1"},
               {"source", "lib:a"},
               {"url", "https://media.test/a.mp4"},
               {"extension", "mp4"}},
              {{"id", "b2"},
               {"source", "lib:b"},
               {"url", "https://media.test/b.png"},
               {"extension", "png"}}}}};
  }
  // Two library media, the first used twice (once nested).
  Json timeline() const {
    return {{"durationInFrames", 10},
            {"fps", 30},
            {"width", 160},
            {"height", 120},
            {"overlays",
             {{{"type", "video"}, {"src", "lib:a"}},
              {{"type", "image"},
               {"src", "lib:b"},
               {"children", {{{"type", "video"}, {"src", "lib:a"}}}}}}},
            {"test", {{"record", (home.path() / "record.json").string()}}}};
  }
  // Keys in `extra` replace whole top-level values and are not merged, so a case that passes its
  // own "snapshot" drops the timeline given first. The base ends in a slash although the origin
  // was configured without one, and the name ends in .mov although the encoder writes .mp4; both
  // have to be accepted.
  Json args(Json snapshot, Json extra = Json::object()) const {
    Json a = {{"snapshot", std::move(snapshot)},
              {"encoder", "libx264"},
              {"fileName", "Trailer.final.mov"},
              {"apiBase", api.origin() + "/"},
              {"apiKey", "key-1"}};
    for (auto& [key, value] : extra.items()) a[key] = value;
    return a;
  }
  // The dialog's answer is queued before the command runs, because the command asks for it while
  // it is being answered. No chosen path becomes a JSON null, which stands for a dismissed dialog.
  // A call refused before the dialog would leave its answer in the queue for the next one.
  Answer start(Json call_args, const std::optional<std::string>& chosen) {
    hosted.host().dialogs().queue_answer(chosen ? Json(*chosen) : Json(nullptr));
    return hosted.invoke("render_start", std::move(call_args));
  }
  std::string destination(const std::string& name = "out.mp4") const {
    return (home.path() / name).string();
  }
  Json status(const std::string& id) { return hosted.invoke("render_status", {{"id", id}}).value; }
  // The payload is compared with the id as JSON text, quotes included, so events of other jobs are
  // not counted.
  int finished_events(const std::string& id) {
    int n = 0;
    for (const auto& e : hosted.host().page_events().delivered()) {
      if (e.name == "render-finished" && e.payload_json == Json(id).dump()) ++n;
    }
    return n;
  }
  // Until the event came and the thread let go of its cancel channel.
  void wait_ended(const std::string& id) {
    ASSERT_TRUE(testing::wait_until([&] { return finished_events(id) > 0; }, 120s));
    ASSERT_TRUE(testing::wait_until(
        [&] {
          // Cancel doubles as the probe. It is sent only after the event was seen, and the error
          // it answers once nobody listens on the channel is what ends the wait.
          auto a = hosted.invoke("render_cancel", {{"id", id}});
          return a.err() && a.value == "The export has already stopped";
        },
        120s));
  }
  // The path is put together from the job's id alone, so it can be asked for whether or not the
  // folder still exists.
  fs::path job_folder(const std::string& id) {
    return *hosted.app().folders().state / "render-assets" / id;
  }
  // A finished job stays in the table, so its credentials can still be looked up; tests expect the
  // bearer to be empty by then. An id that is not in the table throws from at().
  std::string bearer_of(const std::string& id) {
    auto table = lock_render_jobs(*hosted.app().state<RenderJobs>());
    return **(*table)->at(id).credentials->bearer.lock();
  }
  std::size_t job_count() { return (*lock_render_jobs(*hosted.app().state<RenderJobs>()))->size(); }

  // Members are built in this order and destroyed in reverse: the temporary home exists before the
  // app starts and is still there while the app is torn down.
  testing::TempHome home;
  testing::HostedApp hosted;
  HttpsPeer api;
  // The certificate has to carry the host name used in the plan's URLs, not the loopback address
  // that is really dialled.
  HttpsPeer media{HttpsPeer::Options{.dns_names = {"media.test"}}};
};

TEST_F(RenderExport, LibraryMediaArePlannedDownloadedAndRenderedFromAssetSources) {
  const Answer answer = start(args(timeline()), destination());
  ASSERT_TRUE(answer.ok()) << answer.value.dump();
  const std::string id = answer.value["id"];
  EXPECT_TRUE(id.starts_with("render-") && id.ends_with("00")) << id;
  // Compared as text, not as JSON, so the order of the fields and the explicit nulls are checked
  // too.
  EXPECT_EQ(answer.value.dump(), R"({"id":")" + id +
                                     R"(","phase":"preparing","progress":0.0,"renderedFrames":0,)"
                                     R"("encodedFrames":0,"totalFrames":10,"encoder":"libx264",)"
                                     R"("outputPath":null,"size":null,"width":null,"height":null,)"
                                     R"("fps":null,"error":null})");
  const auto dialogs = hosted.host().log().calls_of("dialog");
  ASSERT_EQ(dialogs.size(), 1u);
  // Only the last extension is exchanged for the encoder's: "Trailer.final.mov" is proposed as
  // "Trailer.final.mp4".
  EXPECT_EQ(dialogs[0].args,
            Json::parse(R"(["Trailer.final.mp4",[{"name":"Video","patterns":["*.mp4"]}]])"));

  wait_ended(id);
  const Json s = status(id);
  EXPECT_EQ(s["phase"], "done") << s.dump();
  EXPECT_TRUE(fs::is_regular_file(destination()));
  EXPECT_EQ(finished_events(id), 1);
  // The job's own folder goes with the job, while its parent stays for later exports.
  EXPECT_FALSE(fs::exists(job_folder(id)));
  EXPECT_TRUE(fs::is_directory(job_folder(id).parent_path()));
  EXPECT_EQ(bearer_of(id), "");

  // The timeline uses lib:a twice, once nested, yet there is one plan request and one download for
  // each file.
  EXPECT_EQ(api.hits(kPlan), 1);
  EXPECT_EQ(media.hits("/a.mp4"), 1);
  EXPECT_EQ(media.hits("/b.png"), 1);
  const auto plan_request = api.last_request(kPlan);
  ASSERT_TRUE(plan_request);
  EXPECT_EQ(plan_request->method, "POST");
  // Each source is listed once, in the order of its first use; the nested second lib:a adds
  // nothing.
  EXPECT_EQ(plan_request->body, R"({"sources":["lib:a","lib:b"]})");
  EXPECT_EQ(plan_request->header("authorization"), "Bearer key-1");
  EXPECT_EQ(plan_request->header("content-type"), "application/json");
  // The key is meant for the backend. The media host is reached through the URL from the plan and
  // must not be sent the key.
  EXPECT_FALSE(media.last_request("/a.mp4")->header("authorization"));

  std::ifstream in(home.path() / "record.json");
  std::stringstream text;
  text << in.rdbuf();
  // The record is JSON whose "startLine" is itself a string of JSON, hence the two parses.
  const Json job = Json::parse(Json::parse(text.str())["startLine"].get<std::string>())["job"];
  EXPECT_EQ(job["assetDirectory"], job_folder(id).string());
  // A file is named by the plan's id and extension, a1 and mp4 giving a1.mp4, and is given
  // relative to assetDirectory.
  EXPECT_EQ(job["assets"],
            Json::parse(R"([{"id":"a1","path":"a1.mp4"},{"id":"b2","path":"b2.png"}])"));
  const Json& overlays = job["inputProps"]["overlays"];
  EXPECT_EQ(overlays[0]["src"], "asset://a1");
  EXPECT_EQ(overlays[1]["src"], "asset://b2");
  EXPECT_EQ(overlays[1]["children"][0]["src"], "asset://a1");
}

// 15 frames at 30 fps last half a second, which is 30 frames at 60 fps. The first answer has to
// give 30 already, or the progress shown would be measured against the wrong total.
TEST_F(RenderExport, AnotherFrameRateCountsTheExportedFramesFromTheStart) {
  Json snapshot = timeline();
  snapshot["durationInFrames"] = 15;
  snapshot["test"]["realtime"] = true;
  const Answer answer = start(args(snapshot, {{"options", {{"fps", 60}}}}), destination());
  ASSERT_TRUE(answer.ok()) << answer.value.dump();
  EXPECT_EQ(answer.value["totalFrames"], 30);
  const std::string id = answer.value["id"];

  std::vector<Json> seen;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        // The condition collects as it polls: each status seen is kept, and the last one is the
        // final status that the checks below use.
        seen.push_back(status(id));
        return is_final_phase(seen.back()["phase"].get<std::string>());
      },
      120s))
      << seen.back().dump();
  wait_ended(id);
  const Json& last = seen.back();
  ASSERT_EQ(last["phase"], "done") << last.dump();
  EXPECT_EQ(last["renderedFrames"], 30);
  EXPECT_EQ(last["totalFrames"], 30);
  EXPECT_EQ(last["fps"], 60);
  EXPECT_EQ(last["progress"], 1.0);
  double previous = 0;
  bool saw_progress = false;
  for (const auto& s : seen) {
    const double progress = s["progress"];
    // Two polls may meet the same value, so equal is allowed; a step back is not.
    EXPECT_GE(progress, previous) << s.dump();
    previous = progress;
    saw_progress = saw_progress || (progress > 0 && progress < 1);
  }
  EXPECT_TRUE(saw_progress) << "no progress before the end";
}

// The sweep comes before the cache folder is made, so it happens even when that step refuses.
TEST_F(RenderExport, AnUnusableExportCacheRefusesTheJobAfterTheSweep) {
  // The sweep shows in the job count: the table is filled with finished jobs, the start is
  // refused, and the count must then be zero, neither the 32 old entries nor a new one for the
  // refused job.
  const fs::path state = *hosted.app().folders().state;
  struct Case {
    const char* name;
    std::function<void()> obstruct;
  };
  // Where "render-assets" cannot be made at all: the state folder is a file.
  const Case cases[] = {
      {"a regular file", [&] { std::ofstream(state) << "not a folder"; }},
      {"a link to a file",
       [&] {
         std::ofstream(home.path() / "a-file") << "not a folder";
         fs::create_symlink(home.path() / "a-file", state);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case first removes what the last one put at the state folder's place. For a link,
    // remove_all takes the link and not the file it names.
    fs::create_directories(state.parent_path());
    fs::remove_all(state);
    c.obstruct();
    {
      // The block ends the hold on the table before the start below, which has to sweep that same
      // table and would otherwise wait for this thread.
      auto table = lock_render_jobs(*hosted.app().state<RenderJobs>());
      for (int i = 0; i < 32; ++i) {
        ExportStatus finished;
        finished.id = "render-" + std::to_string(i);
        finished.phase = ExportPhase::done;
        (*table)->emplace(finished.id, RenderJobEntry{std::make_shared<RenderJob>(finished),
                                                      std::make_shared<ExportCredentials>("key-1"),
                                                      make_cancel_channel().first});
      }
    }
    const Answer answer = start(args(timeline()), destination());
    EXPECT_TRUE(answer.err());
    EXPECT_EQ(answer.value, "Local export cache is unavailable");
    // Zero shows both halves: the 32 finished jobs were swept and the refused one was not added.
    EXPECT_EQ(job_count(), 0u);
    EXPECT_FALSE(fs::exists(destination()));
  }
  // The refusal comes before the plan is asked for, in both cases.
  EXPECT_EQ(api.hits(kPlan), 0);
  fs::remove_all(state);
}

// "render-assets" and the job folder are the program's own. A link, or a file, at
// "render-assets" is replaced by a fresh folder and the export works; a job folder swapped for a
// link while an asset downloads takes no later asset through it, and its removal takes only the
// link. Nothing outside is written or deleted.
TEST_F(RenderExport, SomethingElseAtTheExportFoldersReachesNothingOutside) {
  // The first download is held open half way, which gives the test a moment when the job folder
  // exists and is in use. What happens to the folder in that moment, or stood at "render-assets"
  // before, must not touch the one file in `outside`.
  const fs::path assets = *hosted.app().folders().state / "render-assets";
  const fs::path outside = home.path() / "Documents";
  const fs::path theirs = outside / "theirs.txt";
  enum class At { folder, link, file };  // at "render-assets"; the link names the outside
  struct Case {
    const char* name;
    At at;
    bool swap_job_folder;  // while the first asset downloads
  };
  const Case cases[] = {
      {"the job folder swapped for a link", At::folder, true},
      {"a link at render-assets", At::link, false},
      {"a file at render-assets", At::file, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(outside);
    std::ofstream(theirs) << "theirs";
    fs::create_directories(assets.parent_path());
    fs::remove_all(assets);
    if (c.at == At::file) std::ofstream(assets) << "in the way";
    if (c.at == At::link) fs::create_directory_symlink(outside, assets);
    // A peer for this case alone takes over media.test from the fixture's, because the hold and
    // its release belong to one download.
    HttpsPeer held{HttpsPeer::Options{.dns_names = {"media.test"}}};
    backend::http::set_transport_overrides(
        {testing::test_ca_pem(), {"media.test:443:127.0.0.1:" + std::to_string(held.port())}});
    // "first " is sent at once and "file" waits for release_held(), so a1.mp4 is on disk while its
    // download is still under way.
    held.reply("/a.mp4", PeerReply{.body = "first ", .hold_rest = true, .pieces = {"file"}});
    held.reply("/b.png", PeerReply{.body = "second"});

    const Answer answer = start(args(timeline()), destination(std::string(c.name) + ".mp4"));
    ASSERT_TRUE(answer.ok()) << answer.value.dump();
    const std::string id = answer.value["id"];
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(job_folder(id) / "a1.mp4"); }, 60s))
        << "the first asset never reached the job folder";
    // symlink_status does not follow links. With a plain is_directory a link to `outside` would
    // pass as the fresh folder.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(assets)));
    const fs::path aside = home.path() / ("aside-" + id);
    if (c.swap_job_folder) {
      // The real folder lives on under another name while its old path leads to `outside`:
      // anything the job now opens by path would land there.
      fs::rename(job_folder(id), aside);
      fs::create_directory_symlink(outside, job_folder(id));
    }
    // Released only after the swap; otherwise b2.png could be written before the link is in place
    // and the case would show nothing.
    held.release_held();
    wait_ended(id);
    if (c.swap_job_folder) {
      // b2.png was fetched after the swap and still reached the moved folder, so the job writes
      // into the folder it had made and not to whatever its path names now. How this job ends is
      // left open here.
      EXPECT_TRUE(fs::exists(aside / "b2.png"));
      fs::remove_all(aside);
    } else {
      EXPECT_EQ(status(id)["phase"], "done") << status(id).dump();
    }
    // Asked without following links, so a link left at the job's path would count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(job_folder(id))));
    // Exactly one entry, theirs.txt: no asset was added and nothing was taken away.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_EQ(read_text(theirs), "theirs");
  }
}

// A 401 on the plan does not end the job at once: it waits for render_provide_bearer and asks
// again with the new bearer. A second 401 ends it with the sign-in text.
TEST_F(RenderExport, RefusedBearerWaitsForAFreshOneAndRetriesOnce) {
  struct Case {
    const char* name;
    bool second_accepted;
    const char* phase;
    const char* error;
  };
  const Case cases[] = {
      {"accepted", true, "done", nullptr},
      {"refused", false, "error", "Sign in again before exporting library media."},
  };
  int expected_hits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.reply(kPlan, json_reply({{"error", "expired"}}, 401));
    const Answer answer = start(args(timeline()), destination(std::string(c.name) + ".mp4"));
    ASSERT_TRUE(answer.ok()) << answer.value.dump();
    const std::string id = answer.value["id"];
    // The order matters. The first request must have been counted before the reply changes, or it
    // would be accepted outright, and the reply must change before the bearer arrives, or the
    // retry would meet the old 401.
    ASSERT_TRUE(api.wait_for_hits(kPlan, expected_hits + 1, 60s));
    if (c.second_accepted) api.reply(kPlan, json_reply(plan()));
    EXPECT_EQ(hosted.invoke("render_provide_bearer", {{"id", id}, {"bearer", "fresh"}}).value,
              true);
    wait_ended(id);
    // Hits add up over the cases, two for each: 2 after the first and 4 after the second. A third
    // try would show here.
    expected_hits += 2;
    EXPECT_EQ(api.hits(kPlan), expected_hits);
    EXPECT_EQ(api.last_request(kPlan)->header("authorization"), "Bearer fresh");
    const Json s = status(id);
    EXPECT_EQ(s["phase"], c.phase) << s.dump();
    if (c.error) {
      EXPECT_EQ(s["error"], c.error);
    }
    EXPECT_FALSE(fs::exists(job_folder(id)));
    EXPECT_EQ(bearer_of(id), "");
  }
}

TEST_F(RenderExport, CancelDuringAStalledDownloadEndsCancelledAndDeletesTheFolder) {
  // The second file stalls, so the job is still busy with its download when the checks below look
  // at it, and the cancel has something to interrupt.
  media.reply("/b.png", PeerReply{.body = "half", .stall_body = true});
  const Answer answer = start(args(timeline()), destination());
  ASSERT_TRUE(answer.ok()) << answer.value.dump();
  const std::string id = answer.value["id"];
  // The files are fetched one after the other in plan order, so a request for b.png means that
  // a1.mp4 is already in the folder.
  ASSERT_TRUE(media.wait_for_hits("/b.png", 1, 60s));
  EXPECT_TRUE(fs::exists(job_folder(id) / "a1.mp4"));

  // Meanwhile no second export is admitted.
  const Answer second = start(args(timeline()), destination("second.mp4"));
  EXPECT_EQ(second.value, "Another export is running. Cancel it or wait for it to finish.");

  ASSERT_TRUE(hosted.invoke("render_cancel", {{"id", id}}).ok());
  wait_ended(id);
  EXPECT_EQ(status(id)["phase"], "cancelled");
  EXPECT_FALSE(fs::exists(job_folder(id)));
  // Rendering had not begun, so nothing may have appeared at the chosen path.
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_EQ(finished_events(id), 1);
}

// Each case spoils one reply, the plan or the second file, and leaves the other good, so the
// message can be traced to that reply. The start itself succeeds in all of them; the failure
// arrives later, in the job's status.
TEST_F(RenderExport, PlanAndDownloadFailuresEndTheJobWithTheirTexts) {
  struct Case {
    const char* name;
    PeerReply plan;
    PeerReply second_file;
    const char* message;
  };
  const PeerReply good_plan = json_reply(plan());
  const PeerReply good_file{.body = "second"};
  Json short_plan = plan();
  // Leaves a1 alone in the plan although both sources were asked for.
  short_plan["assets"].erase(1);
  // The sizes sit one byte past a limit: 10485761 is 10 MiB plus one, and 536870913 is 512 MiB
  // plus one. The redirect points to /a.mp4, which this host does serve, so following it would
  // succeed and the case would fail. The chunked reply gives no length in advance, so only the
  // count of received bytes can show that it was empty.
  const Case cases[] = {
      {"plan 404", json_reply({}, 404), good_file,
       "A timeline asset is unavailable. Choose supported media from your Velmo library."},
      {"plan 403", json_reply({}, 403), good_file, "Sign in again before exporting library media."},
      {"plan 500", json_reply({}, 500), good_file,
       "Library media could not be authorized. Please try again."},
      {"plan too large", PeerReply{.generated_bytes = 10485761}, good_file,
       "Library download authorization exceeded its limit."},
      {"plan with trailing text", PeerReply{.body = plan().dump() + " x"}, good_file,
       "Invalid library download authorization"},
      {"plan missing an asset", json_reply(short_plan), good_file,
       "Library download authorization was incomplete."},
      {"download redirected", good_plan,
       PeerReply{.status = 302, .headers = {{"Location", "/a.mp4"}}},
       "A library media file could not be downloaded. Please try again."},
      {"download of no bytes", good_plan, PeerReply{.chunked = true},
       "A library media download was incomplete. Please try again."},
      {"download over the file limit", good_plan, PeerReply{.announced_length = 536870913},
       "Export media exceeds the local preparation limit (512 MB per file, 4 GB total)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both replies are set each time, since a reply stays in place until it is replaced and the
    // last case's would carry over.
    api.reply(kPlan, c.plan);
    media.reply("/b.png", c.second_file);
    const Answer answer = start(args(timeline()), destination(std::string(c.name) + ".mp4"));
    ASSERT_TRUE(answer.ok()) << answer.value.dump();
    const std::string id = answer.value["id"];
    wait_ended(id);
    const Json s = status(id);
    EXPECT_EQ(s["phase"], "error");
    EXPECT_EQ(s["error"], c.message);
    EXPECT_FALSE(fs::exists(job_folder(id)));
    EXPECT_EQ(bearer_of(id), "");
  }
}

// Every refusal has to leave the job table empty and the backend unasked. The cases without a
// `chosen` path are refused before the dialog opens, the others because of the path it returned.
TEST_F(RenderExport, RefusalsAnswerTheirTextsAndAddNoJob) {
  std::ofstream(destination("taken.mp4")) << "keep";
  Json long_timeline = {{"durationInFrames", 10}, {"pad", ""}};
  // The limit is 16777216 bytes (16 MiB) of written JSON. The text is measured with an empty pad
  // and each "x" then adds one byte, so the result is 16777217 bytes, one too many.
  long_timeline["pad"] = std::string(16777216 + 1 - core::write_json(long_timeline).size(), 'x');
  struct Case {
    const char* name;
    Json extra;
    std::optional<std::string> chosen;  // the dialog's answer when it is reached
    const char* message;
  };
  const Case cases[] = {
      {"foreign base",
       {{"apiBase", "https://elsewhere.example"}},
       {},
       "Export media must use the configured standalone backend."},
      {"base with a path",
       {{"apiBase", api.origin() + "/v1"}},
       {},
       "Export media must use the configured standalone backend."},
      {"not a url", {{"apiBase", "backend"}}, {}, "Invalid desktop backend"},
      {"empty key", {{"apiKey", ""}}, {}, "Sign in before exporting a video."},
      {"unknown encoder", {{"encoder", "x264"}}, {}, "Unsupported video encoder"},
      {"zero frames", {{"snapshot", {{"durationInFrames", 0}}}}, {}, "Invalid timeline duration"},
      {"too many frames",
       {{"snapshot", {{"durationInFrames", 864001}}}},
       {},
       "Invalid timeline duration"},
      {"fractional frames",
       {{"snapshot", {{"durationInFrames", 300.5}}}},
       {},
       "Invalid timeline duration"},
      {"snapshot too large",
       {{"snapshot", long_timeline}},
       {},
       "The timeline is too large to export."},
      {"wrong extension", {}, destination("clip.mov"), "Choose a .mp4 file for this encoder."},
      {"name ending in a dot", {}, destination("clip."), "Choose a .mp4 file for this encoder."},
      {"existing file",
       {},
       destination("taken.mp4"),
       "Choose a new export filename; existing files are preserved."},
      {"relative path",
       {},
       std::string("clip.mp4"),
       "Choose a new export filename; existing files are preserved."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied so that the dialog count below belongs to this case alone.
    hosted.host().log().clear();
    Json a = args(timeline(), c.extra);
    // Without a chosen path nothing is queued, because an answer that no dialog takes would wait
    // for a later case.
    const Answer answer = c.chosen ? start(a, *c.chosen) : hosted.invoke("render_start", a);
    EXPECT_TRUE(answer.err());
    EXPECT_EQ(answer.value, c.message);
    EXPECT_EQ(hosted.host().log().calls_of("dialog").size(), c.chosen ? 1u : 0u);
    EXPECT_EQ(job_count(), 0u);
  }
  std::ifstream kept(destination("taken.mp4"));
  std::string content;
  kept >> content;
  // The refused name must not have cost the user the file that was already there.
  EXPECT_EQ(content, "keep");

  // Dismissing the dialog is no error: the call succeeds with null and no job is made.
  const Answer cancelled = start(args(timeline()), std::nullopt);
  EXPECT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_EQ(job_count(), 0u);
  EXPECT_EQ(api.hits(kPlan), 0);

  // The largest snapshot passes the size check and fails only later, at the dialog.
  long_timeline["pad"] = long_timeline["pad"].get<std::string>().substr(1);
  EXPECT_TRUE(start(args(long_timeline), std::nullopt).value.is_null());
}

// Linux keeps at most 15 characters in comm, so a longer name would not compare equal. A process
// that has ended in the meantime gives an empty name.
std::string process_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The program as it runs, its loop on the main thread: an export is started and, once its worker
// renders with an encoder and a process in a session of its own, the page asks to exit. The pids
// of the job's tree go to `pids` first. Ends the process with the exit command's code.
[[noreturn]] void exit_mid_export(const fs::path& folder, const fs::path& pids, bool through_shim) {
  // Code 2 differs from the 7 that the caller expects, so a failed set-up cannot pass as the exit
  // under test. _Exit runs no destructors, hence the children are ended first.
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    core::end_child_runs();
    std::_Exit(2);
  };
  // A shim that is not there: the program starts its children directly.
  if (!through_shim) core::use_job_shim(folder / "no-shim");
  fs::create_directories(folder / "home");
  // Done before the peer, the host and the page thread exist, because changing the environment
  // while another thread reads it is undefined. Nothing is restored: this process ends here.
  for (const auto& [name, value] : testing::home_environment(folder / "home")) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  testing::runtime_beside_executable();
  HttpsPeer api;
  host::headless::HeadlessHost host;
  // The main thread is taken by the program's loop, so the page's calls come from a thread of
  // their own, which first waits until the host can take them.
  std::thread page([&] {
    host.wait_ready();
    auto call = [&](const std::string& name, Json args) {
      host::Invocation invocation;
      invocation.name = name;
      invocation.payload = std::move(args);
      return testing::deliver_and_wait(host, std::move(invocation),
                                       testing::HostedApp::kAnswerGuard);
    };
    if (!call("configure_api_origins", {{"origins", Json::array({api.origin()})}}).ok()) {
      fail("the backend was not configured");
    }
    // No library media, so nothing is downloaded; real time makes the encoder run for minutes.
    const fs::path detached_file = folder / "detached.pid";
    // 36000 frames at 30 fps are 1200 seconds in real time, far beyond the 120 seconds the wait
    // below may take, so the export cannot finish first.
    const Json snapshot = {
        {"durationInFrames", 36000},
        {"fps", 30},
        {"width", 160},
        {"height", 120},
        {"overlays", Json::array()},
        {"test", {{"realtime", true}, {"detachedChild", detached_file.string()}}}};
    host.dialogs().queue_answer(Json((folder / "out.mp4").string()));
    const Answer started = call("render_start", {{"snapshot", snapshot},
                                                 {"encoder", "libx264"},
                                                 {"fileName", "Exit.mp4"},
                                                 {"apiBase", api.origin() + "/"},
                                                 {"apiKey", "key-1"}});
    if (!started.ok()) fail("the export did not start: " + started.value.dump());
    const std::string id = started.value["id"];

    std::vector<pid_t> tree;
    std::string seen;
    const bool running = testing::wait_until(
        [&] {
          const Json status = call("render_status", {{"id", id}}).value;
          seen = status.dump();
          if (!status.is_object() || status["phase"] != "rendering") return false;
          std::ifstream file(detached_file);
          pid_t detached = 0;
          // The file may exist before the pid is in it; a failed read means polling again.
          if (!(file >> detached)) return false;
          // Taken anew on each poll, so the list kept at the end comes from the very look in which
          // all the expected processes were present.
          tree = core::descendant_processes(::getpid());
          bool shim = false, encoder = false, detached_seen = false;
          for (pid_t p : tree) {
            const std::string name = process_name(p);
            seen += " " + std::to_string(p) + ":" + name;
            shim = shim || name == core::JOB_SHIM_NAME;
            encoder = encoder || name == "ffmpeg";
            detached_seen = detached_seen || p == detached;
          }
          // The shim must be there in one case and absent in the other: a direct run that still
          // had a shim would not test the program's own clean-up.
          return shim == through_shim && encoder && detached_seen;
        },
        120s);
    if (!running) {
      fail("the export never rendered with its encoder and its detached process: " + seen);
    }
    {
      // The block closes the file before the exit is asked for; the test that reads it runs in
      // another process, after this one has ended.
      std::ofstream out(pids);
      for (pid_t p : tree) out << p << "\n";
    }
    (void)call("plugin:process|exit", {{"code", 7}});
  });
  // shell::main does not come back, so there is no point at which the page thread could be joined.
  page.detach();
  shell::main(host);
}

// In a new run of this test program per case (the program's end is the process's end): it
// inherits the environment and finds this run's folder there.
TEST(RenderExportExit, ExitingMidExportLeavesNoProcessOfTheJob) {
  // In this style the child starts the test program afresh and runs this test again up to its
  // death statement, so the lines before it are executed in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kFolderVariable = "VELMO_TEST_EXIT_FOLDER";
  std::optional<testing::TempDir> owned;
  testing::ScopedEnvironment environment;
  // Only the first process makes the folder, and it alone owns and removes it. The child finds the
  // variable set and uses the same path.
  if (!std::getenv(kFolderVariable)) {
    owned.emplace("velmo-exit");
    environment.set(kFolderVariable, owned->path().string());
  }
  const fs::path folder = std::getenv(kFolderVariable);
  struct Case {
    const char* name;
    bool through_shim;
    std::size_t least;  // processes of the job
  };
  // Without the shim only the program's exit ends what left the worker's group.
  for (const Case& c :
       {Case{"through the job shim", true, 4}, Case{"started directly", false, 3}}) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so that the pid list of one run cannot be taken for that of the
    // other.
    const fs::path run = folder / (c.through_shim ? "shim" : "direct");
    const fs::path pids = run / "job.pids";
    EXPECT_EXIT(exit_mid_export(run, pids, c.through_shim), ::testing::ExitedWithCode(7), "");

    std::ifstream in(pids);
    std::vector<pid_t> tree;
    // A list that was not written gives an empty vector, which the count below turns into a
    // failure instead of a loop with nothing to check.
    for (pid_t p = 0; in >> p;) tree.push_back(p);
    // The worker, its encoder and its detached process, and the shim when there is one.
    EXPECT_GE(tree.size(), c.least);
    for (pid_t p : tree) {
      const bool gone = testing::process_ended(p);
      // A survivor is killed before the failure is reported, so it does not run on after the
      // tests.
      if (!gone) ::kill(p, SIGKILL);
      EXPECT_TRUE(gone) << "process " << p << " of the job outlived the program";
    }
  }
}

}  // namespace
}  // namespace velmo::render
