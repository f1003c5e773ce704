#include "render/render_worker.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/child_runner.h"
#include "job_shim_seam.h"
#include "process_ended.h"
#include "render-runtime/make_runtime.h"
#include "render/worker_events.h"
#include "scoped_environment.h"
#include "silent_shim.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace velmo::render {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The 120 seconds are a ceiling for slow machines; the wait ends as soon as the condition holds.
bool wait_for(const std::function<bool()>& condition) {
  return testing::wait_until(condition, 120s);
}

// The file exists for a moment before the pid is in it, so its size is waited for as well.
pid_t read_pid(const fs::path& file) {
  EXPECT_TRUE(wait_for([&] { return fs::exists(file) && fs::file_size(file) > 0; }));
  return static_cast<pid_t>(std::stol(slurp(file)));
}

class RenderWorker : public ::testing::Test {
 protected:
  // Has to stay the first member: the runtime folder and the output path below are initialised
  // from it.
  testing::TempDir dir{"velmo-worker"};
  // Made canonical because a process reports its working directory with links resolved, and a test
  // compares that with this path.
  fs::path runtime = [this] {
    testing::make_runtime_folder(dir / "render-runtime");
    return fs::canonical(dir / "render-runtime");
  }();
  fs::path out = dir / "out.mp4";
  // Short, so that the cases that wait out a period end quickly. A test that needs a patient
  // supervisor raises the value before its run.
  WorkerTimings timings{50ms, 300ms, 500ms};

  // The total is given by the caller, as it is the job's count of exported frames; it differs from
  // the input's frames when the rate changes.
  std::shared_ptr<RenderJob> make_job(std::uint64_t total) {
    ExportStatus s;
    s.id = "render-7";
    s.total_frames = total;
    s.encoder = "libx264";
    return std::make_shared<RenderJob>(s);
  }
  static Json props(std::uint64_t frames, Json test = Json::object()) {
    return Json{{"durationInFrames", frames},
                {"fps", 30},
                {"width", 160},
                {"height", 120},
                {"test", std::move(test)}};
  }
  ExportStatus run(const std::shared_ptr<RenderJob>& job, const Json& input,
                   const std::optional<ExportOptions>& options = std::nullopt) {
    // The sender is not used but lives until the function returns, so the channel stays open for
    // the whole run.
    auto [sender, receiver] = make_cancel_channel();
    run_render_worker(runtime, input, "libx264", options, out, job, std::move(receiver),
                      std::nullopt, timings);
    return **job->status.lock();
  }
  // Runs on a thread of its own; `during` may cancel through the sender.
  ExportStatus run_with(const std::shared_ptr<RenderJob>& job, const Json& input,
                        const std::function<void(CancelSender&)>& during) {
    auto [sender, receiver] = make_cancel_channel();
    // The receiver moves into the thread and on into the run, so it is gone once the run has
    // returned; the failed send after the join relies on that. The lambda is mutable because it
    // moves the receiver out of its own capture.
    std::thread worker([&, r = std::move(receiver)]() mutable {
      run_render_worker(runtime, input, "libx264", std::nullopt, out, job, std::move(r),
                        std::nullopt, timings);
    });
    // Runs on the test's thread. A failed ASSERT in the callback leaves only the callback, so the
    // join below still takes place.
    during(sender);
    worker.join();
    EXPECT_FALSE(sender.send());  // the run dropped its receiver
    return **job->status.lock();
  }
  std::string phase_of(const std::shared_ptr<RenderJob>& job) {
    return (*job->status.lock())->phase;
  }
};

TEST_F(RenderWorker, RendersToDoneWithTheRealFileAndRisingProgress) {
  auto job = make_job(30);
  std::vector<std::pair<std::string, double>> samples;
  std::atomic<bool> finished{false};
  std::thread sampler([&] {
    while (!finished) {
      // Copies the whole status under one lock, so the phase and the progress in a sample belong
      // together.
      auto s = **job->status.lock();
      samples.emplace_back(s.phase, s.progress);
      std::this_thread::sleep_for(2ms);  // the sampling period of the progress curve, not a wait
    }
  });
  const auto s = run(job, props(30, {{"realtime", true}}));
  finished = true;
  // After the join the samples belong to this thread alone and can be read without a lock.
  sampler.join();

  ASSERT_EQ(s.phase, "done") << s.error.value_or("");
  EXPECT_EQ(s.size, fs::file_size(out));
  EXPECT_EQ(s.output_path, out.string());
  EXPECT_EQ(s.width, 160u);
  EXPECT_EQ(s.height, 120u);
  EXPECT_EQ(s.fps, 30u);
  EXPECT_EQ(s.progress, 1.0);
  EXPECT_EQ(s.rendered_frames, 30u);
  double last = 0;
  bool saw_progress = false;
  for (const auto& [phase, progress] : samples) {
    EXPECT_GE(progress, last);
    last = progress;
    if (phase == "done") continue;
    // Until the job is done its progress stays at 0.95 or below; the final 1.0 comes with the
    // "done" phase.
    EXPECT_LE(progress, 0.95);
    saw_progress = saw_progress || (progress > 0 && phase == "rendering");
  }
  EXPECT_TRUE(saw_progress);

  // The same job, put in a table of its own, is asked for as the page would see it. The
  // credentials may be null, since a status does not need them.
  RenderJobs jobs;
  auto [sender, receiver] = make_cancel_channel();
  (*jobs.jobs.lock())->emplace("render-7", RenderJobEntry{job, nullptr, sender});
  auto json = render_status(jobs, "render-7");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->size(), 13u);
  EXPECT_EQ((*json)["size"], fs::file_size(out));
  EXPECT_TRUE((*json)["error"].is_null());
}

TEST_F(RenderWorker, AnotherFrameRateCountsTheExportedFrames) {
  ExportOptions options;
  options.fps = 60;
  const auto input = props(15);
  // 15 frames at 30 fps are half a second, so 30 frames at 60 fps.
  auto job = make_job(exported_frame_count(15, 30, options));
  const auto s = run(job, input, options);
  ASSERT_EQ(s.phase, "done") << s.error.value_or("");
  EXPECT_EQ(s.rendered_frames, 30u);
  EXPECT_EQ(s.fps, 60u);
}

TEST_F(RenderWorker, CooperativeCancelRemovesThePartialFile) {
  // The worker's own stop, however slow the machine: the grace ends only a worker that ignores it.
  timings.cancel_grace = 120s;
  // 600 frames at 30 fps take 20 seconds in real time, which leaves room to cancel in the middle.
  auto job = make_job(600);
  const auto s = run_with(job, props(600, {{"realtime", true}}), [&](CancelSender& cancel) {
    // Waits for the file too, so that its absence at the end means it was removed and not that it
    // was never begun.
    ASSERT_TRUE(wait_for([&] { return phase_of(job) == "rendering" && fs::exists(out); }));
    EXPECT_TRUE(cancel.send());
    EXPECT_TRUE(cancel.send());  // a second request changes nothing
  });
  EXPECT_EQ(s.phase, "cancelled") << s.error.value_or("");
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(RenderWorker, IgnoredCancelEndsTheWholeTreeAfterTheGrace) {
  auto job = make_job(30);
  const auto pid_file = dir / "grandchild.pid";
  pid_t grandchild = 0;
  const auto s =
      run_with(job, props(30, {{"ignoreCancel", pid_file.string()}}), [&](CancelSender& cancel) {
        // The pid shows that the worker has read its input and started the grandchild; an earlier
        // cancel could find no tree to end.
        grandchild = read_pid(pid_file);
        EXPECT_TRUE(cancel.send());
        EXPECT_TRUE(wait_for([&] { return phase_of(job) == "cancelling"; }));
      });
  EXPECT_EQ(s.phase, "cancelled");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::process_ended(grandchild));  // in a session of its own: reached by the walk
}

TEST_F(RenderWorker, EndsWithoutAnEvent) {
  struct Case {
    const char* name;
    Json test;
    const char* early;  // test-switches.json, or nullptr
    Json pad;           // makes the start line larger than a pipe holds
    std::string error;
  };
  // A pipe on Linux holds 64 KiB by default, so 300000 bytes of pad cannot be written until the
  // worker reads. In the second case it first writes 1048576 bytes of standard error: unless those
  // are drained while the start line is being written, both sides wait for each other. Of that
  // megabyte 2000 characters reach the message.
  const Case cases[] = {
      {"exits at once",
       {{"exitWithoutEvent", true}},
       nullptr,
       nullptr,
       std::string(STOPPED_BEFORE_OUTPUT)},
      {"1 MiB of standard error before reading a large start line",
       {{"exitWithoutEvent", true}},
       R"({"stderrBeforeInput":1048576})",
       std::string(300000, 'p'),
       std::string(STOPPED_BEFORE_OUTPUT) + " " + std::string(2000, 'e')},
      {"exits before reading a start line larger than a pipe holds", Json::object(),
       R"({"exitBeforeInput":true})", std::string(300000, 'p'),
       std::string(TIMELINE_NOT_DELIVERED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, because the switches of the last case would otherwise govern this one.
    fs::remove(runtime / "test-switches.json");
    if (c.early) std::ofstream(runtime / "test-switches.json") << c.early;
    auto input = props(30, c.test);
    input["pad"] = c.pad;
    const auto s = run(make_job(30), input);
    EXPECT_EQ(s.phase, "error");
    EXPECT_EQ(s.error, c.error);
  }

  // Something at the destination changes the text.
  std::ofstream(out) << "partial";
  fs::remove(runtime / "test-switches.json");
  // The worker ends just as in the first case; the file at `out` alone makes the message a
  // different one.
  EXPECT_EQ(run(make_job(30), props(30, {{"exitWithoutEvent", true}})).error, STOPPED_AFTER_OUTPUT);
}

// A start line larger than a pipe holds that the cancel cut short was not refused: the run ends
// cancelled, whether the worker never read it or its shim never reported the worker's start.
TEST_F(RenderWorker, ACancelBeforeTheStartLineWasTakenEndsCancelled) {
  struct Case {
    const char* name;
    bool silent_shim;
  };
  const Case cases[] = {{"the worker never reads", false}, {"the shim never reports", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pid_file = dir / (std::string(c.name) + ".pid");
    fs::remove(runtime / "test-switches.json");
    if (c.silent_shim) {
      // The shim is chosen for the whole process, so the choice is undone after the run, ahead of
      // the ASSERT that could leave the test early.
      core::use_job_shim(testing::write_silent_shim(dir.path(), pid_file));
    } else {
      std::ofstream(runtime / "test-switches.json")
          << Json{{"ignoreInput", pid_file.string()}}.dump();
    }
    auto input = props(30);
    // Too much for the pipe, so with nobody reading, the start line is still being delivered when
    // the cancel comes.
    input["pad"] = std::string(300000, 'p');
    auto job = make_job(30);
    pid_t pid = 0;
    const auto s = run_with(job, input, [&](CancelSender& cancel) {
      // Once the pid is written the process is known to run, and the cancel meets a started child
      // instead of coming before it.
      pid = read_pid(pid_file);
      EXPECT_TRUE(cancel.send());
    });
    testing::use_job_shim_from_environment();
    EXPECT_EQ(s.phase, "cancelled") << s.error.value_or("");
    EXPECT_FALSE(s.error);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testing::process_ended(pid));
  }
}

TEST_F(RenderWorker, WhatTheWorkerLeftBehindEndsWithItsRun) {
  // In a session of its own, holding both outputs, and its parent gone: only the shim holds it.
  const auto pid_file = dir / "left.pid";
  // An orphan that lived on would keep both pipes open, and a reader waiting for their end would
  // not return.
  const auto s = run(make_job(30), props(30, {{"orphanHoldingPipe", pid_file.string()}}));
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.error, STOPPED_BEFORE_OUTPUT);
  const pid_t left = read_pid(pid_file);
  ASSERT_GT(left, 0);
  const bool gone = testing::process_ended(left);
  if (!gone) ::kill(left, SIGKILL);
  EXPECT_TRUE(gone) << "the worker's detached child outlived the job";
}

// The limit of a line lies between the first two cases: 32768 bytes are accepted and 32769
// refused, even though the longer line also reports success. An error event's text reaches the
// status unchanged, and a reported size that does not match ends the job as an error.
TEST_F(RenderWorker, LineLimitAndProgramFailuresEndTheWorker) {
  struct Case {
    const char* name;
    Json test;
    const char* phase;
    std::optional<std::string> error;
  };
  // In the failing cases the worker stays alive after its last line: only the program can end
  // it, and the run returns without waiting for a grace period.
  const Case cases[] = {
      {"a line of exactly the limit", {{"padDoneTo", 32768}}, "done", std::nullopt},
      {"one byte more",
       {{"padDoneTo", 32769}, {"hangAfterDone", true}},
       "error",
       std::string(RESPONSE_TOO_LONG)},
      {"an error event", {{"errorThenHang", "encoder exploded"}}, "error", "encoder exploded"},
      {"a wrong size in the acknowledgement",
       {{"misreportSize", true}, {"hangAfterDone", true}},
       "error",
       std::string(INVALID_ACKNOWLEDGEMENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto test = c.test;
    test["logNoise"] = true;  // lines that are no events are skipped
    const auto s = run(make_job(10), props(10, test));
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.error, c.error);
  }
}

TEST_F(RenderWorker, CancelReachesALiveWorkerWhoseJobIsDone) {
  auto job = make_job(10);
  const auto s = run_with(job, props(10, {{"hangAfterDone", true}}), [&](CancelSender& cancel) {
    // The phase turns to "done" while the worker still hangs, so the run has not returned and a
    // cancel can still be delivered.
    ASSERT_TRUE(wait_for([&] { return phase_of(job) == "done"; }));
    EXPECT_TRUE(cancel.send());
  });
  // The late cancel ends the process but does not turn a finished job into a cancelled one.
  EXPECT_EQ(s.phase, "done");
  EXPECT_FALSE(s.error);
}

TEST_F(RenderWorker, MissingNodeCannotStart) {
  // Without the program to start, the run still returns normally and reports through the job's
  // status.
  fs::remove(runtime / "node");
  const auto s = run(make_job(10), props(10));
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.error, RENDERER_NOT_STARTED);
}

TEST_F(RenderWorker, StartLineAndEnvironmentAreExact) {
  const auto record = dir / "record.json";
  // The keys are out of order and the letter is escaped on purpose: the expected line has them
  // sorted at every level and the é written as plain UTF-8.
  Json input = Json::parse(R"({"z":1,"a":{"y":[{"d":1,"c":"\u00e9"}],"b":null},"fps":30})");
  input["test"] = {{"record", record.string()}, {"exitWithoutEvent", true}};
  ExportOptions options;
  options.width = 320;
  options.height = 240;
  options.rate_control = RateControlBitrate{5000};
  options.speed = "fast";
  PreparedMedia prepared{dir / "assets", {{"a1", "a1.png"}, {"b2", "b2.mp3"}}};
  auto [sender, receiver] = make_cancel_channel();
  auto job = make_job(30);
  {
    // An empty value and an unset one are told apart: XDG_CACHE_HOME must arrive empty and
    // XDG_DATA_HOME not at all. PATH and VELMO_SECRET are set here but missing from the expected
    // environment, so the worker gets a chosen list and not a copy.
    const testing::ScopedEnvironment environment({{"HOME", "/home/velmo"},
                                                  {"TMPDIR", "/tmp/velmo"},
                                                  {"XDG_RUNTIME_DIR", "/run/user/1"},
                                                  {"XDG_CACHE_HOME", ""},
                                                  {"XDG_CONFIG_HOME", "/cfg"},
                                                  {"XDG_DATA_HOME", std::nullopt},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"VELMO_SECRET", "do-not-pass"}});
    run_render_worker(runtime, input, "libx264", options, out, job, std::move(receiver), prepared,
                      timings);
  }

  const auto seen = Json::parse(slurp(record));
  // Compared as one string, closing newline included, since the worker reads its start message as
  // a line.
  EXPECT_EQ(seen["startLine"],
            R"({"job":{"assetDirectory":")" + (dir / "assets").string() +
                R"(","assets":[{"id":"a1","path":"a1.png"},{"id":"b2","path":"b2.mp3"}],)"
                R"("encoder":"libx264","inputProps":{"a":{"b":null,"y":[{"c":"é","d":1}]},)"
                R"("fps":30,"test":{"exitWithoutEvent":true,"record":")" +
                record.string() +
                R"("},"z":1},"options":{"height":240,"rateControl":{"kbps":5000,"mode":)"
                R"("bitrate"},"speed":"fast","width":320},"outputPath":")" +
                out.string() + R"("},"type":"start"})" + "\n");
  // The arguments carry only the script and the places inside the runtime folder; the job itself
  // travels on standard input.
  EXPECT_EQ(seen["argv"],
            Json::array({(runtime / "worker.cjs").string(),
                         R"({"binariesDirectory":")" + runtime.string() +
                             R"(/binaries","browserExecutable":")" + runtime.string() +
                             R"(/browser/chrome-headless-shell",)"
                             R"("compositionDirectory":")" +
                             runtime.string() + R"(/composition"})"}));
  EXPECT_EQ(seen["env"], Json::parse(R"({"HOME":"/home/velmo","TMPDIR":"/tmp/velmo",)"
                                     R"("XDG_RUNTIME_DIR":"/run/user/1","XDG_CACHE_HOME":"",)"
                                     R"("XDG_CONFIG_HOME":"/cfg"})"));
  EXPECT_EQ(seen["cwd"], runtime.string());
}

}  // namespace
}  // namespace velmo::render
