/*
 * Calls the export commands by name through a hosted app and checks their answers against jobs
 * placed straight into the shared table. A job's cancel receiver is kept by the test in place of a
 * running job thread, so dropping it makes the job look stopped. Output actions run against real
 * files, because a finished job remembers which file it produced and not just the path. Locks are
 * poisoned by throwing while they are held, to see what each command answers then. The last test
 * works on the table alone and pins when finished jobs are swept out.
 */
#include "render/render_jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "files/native_paths.h"
#include "hosted_app.h"

namespace velmo::render {
namespace {

namespace fs = std::filesystem;

ExportStatus fresh(std::string id, std::uint64_t total = 90) {
  ExportStatus s;
  s.id = std::move(id);
  s.total_frames = total;
  s.encoder = "libx264";
  return s;
}

// A job in the given phase; the receiver is handed back so the "job thread" stays alive.
CancelReceiver add_job(RenderJobs& jobs, const std::string& id, std::string_view phase,
                       std::optional<std::string> output = std::nullopt) {
  auto status = fresh(id);
  status.phase = phase;
  // As the done check found the file.
  struct stat info {};
  // lstat does not follow links, so a link at the path is not a regular file here and gives no
  // identity. A missing file or a folder leaves output_file unset as well.
  if (output && ::lstat(output->c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    // Device and inode name the file itself, so another file put at the same path later will not
    // match.
    status.output_file = FileIdentity{info.st_dev, info.st_ino};
  }
  // Moved only now, since the lstat above still needed the path.
  status.output_path = std::move(output);
  auto [sender, receiver] = make_cancel_channel();
  auto table = jobs.jobs.lock();
  // In the order of an admission: the sweep, then the insert.
  sweep_render_jobs_when_full(**table);
  (*table)->insert_or_assign(
      id, RenderJobEntry{std::make_shared<RenderJob>(status),
                         std::make_shared<ExportCredentials>("key-1"), std::move(sender)});
  // A structured binding is not moved implicitly on return, so without std::move this would ask
  // for a copy.
  return std::move(receiver);
}

// The guard is destroyed while the exception unwinds, and that marks the mutex as poisoned for
// later locks. The exception is caught here so that the test can go on.
void poison(auto& mutex) {
  try {
    auto held = mutex.lock();
    throw std::runtime_error("fail while holding");
  } catch (const std::runtime_error&) {
  }
}

// Members are built in order, so the temporary home is in place before the app starts and outlives
// it. jobs refers to the app's own state, which is why entries added by a test are found by the
// commands.
class RenderJobsCommands : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::HostedApp app;
  RenderJobs& jobs = *app.app().state<RenderJobs>();

  testing::Answer call(const std::string& name, core::Json args) {
    return app.invoke(name, std::move(args));
  }
};

TEST_F(RenderJobsCommands, StatusOfANewJobHasTheThirteenKeysInOrder) {
  auto keep = add_job(jobs, "render-1", ExportPhase::preparing);
  auto answer = call("render_status", {{"id", "render-1"}});
  ASSERT_TRUE(answer.ok()) << answer.value.dump();
  // Comparing the dumped text also pins the key order, the 0.0 form of progress, and that unset
  // fields appear as null instead of being left out.
  EXPECT_EQ(answer.value.dump(),
            R"({"id":"render-1","phase":"preparing","progress":0.0,"renderedFrames":0,)"
            R"("encodedFrames":0,"totalFrames":90,"encoder":"libx264","outputPath":null,)"
            R"("size":null,"width":null,"height":null,"fps":null,"error":null})");
  EXPECT_EQ(call("render_status", {{"id", "render-2"}}).value, "That export job was not found");
}

TEST_F(RenderJobsCommands, CancelAnswersWhileTheJobThreadLives) {
  // The phase is already done, yet cancelling succeeds: the answer depends on whether the receiver
  // still exists, not on the phase.
  auto receiver = add_job(jobs, "render-1", ExportPhase::done);
  EXPECT_TRUE(call("render_cancel", {{"id", "render-1"}}).value.is_null());
  EXPECT_TRUE(call("render_cancel", {{"id", "render-1"}}).value.is_null());
  // Each cancel queues one message, so two calls are read back as two messages before the channel
  // is empty.
  EXPECT_EQ(receiver.try_receive(), CancelReceiver::Poll::message);
  EXPECT_EQ(receiver.try_receive(), CancelReceiver::Poll::message);
  EXPECT_EQ(receiver.try_receive(), CancelReceiver::Poll::empty);
  { CancelReceiver gone = std::move(receiver); }
  // The receiver was destroyed in the block above, so there is nobody left to take the message and
  // the command answers with an error.
  auto after = call("render_cancel", {{"id", "render-1"}});
  EXPECT_TRUE(after.err());
  EXPECT_EQ(after.value, "The export has already stopped");
  EXPECT_EQ(call("render_cancel", {{"id", "nope"}}).value, "That export job was not found");
}

TEST_F(RenderJobsCommands, ProvideBearer) {
  auto keep = add_job(jobs, "render-1", ExportPhase::preparing);
  // Keeps a shared pointer to the credentials, so they can be read and poisoned below without
  // holding the table lock.
  auto credentials = (*jobs.jobs.lock())->at("render-1").credentials;
  struct Case {
    const char* id;
    const char* bearer;
    bool answer;
    const char* stored;
  };
  // The rows run in order on the same job. A blank bearer, including the wide space U+3000, is
  // turned down and leaves "key-1" in place. An accepted one is stored with its spaces, and the
  // unknown id in the last row must leave that value alone.
  const Case cases[] = {
      {"render-1", " \t\u3000 ", false, "key-1"},
      {"render-1", "  tok-2 ", true, "  tok-2 "},
      {"render-9", "tok-3", false, "  tok-2 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bearer);
    EXPECT_EQ(call("render_provide_bearer", {{"id", c.id}, {"bearer", c.bearer}}).value, c.answer);
    EXPECT_EQ(read_export_credentials(*credentials), c.stored);
  }
  poison(credentials->bearer);
  EXPECT_EQ(call("render_provide_bearer", {{"id", "render-1"}, {"bearer", "x"}}).value, false);
  EXPECT_EQ(read_export_credentials(*credentials).error(), "Export credentials are busy");
}

TEST_F(RenderJobsCommands, OutputActions) {
  // The three unfinished jobs point at this existing file, so their refusal comes from the phase
  // and not from a missing file.
  const auto file = home.path() / "export.mp4";
  std::ofstream(file) << "video";
  std::vector<CancelReceiver> keep;
  for (auto phase : {ExportPhase::error, ExportPhase::cancelled, ExportPhase::rendering}) {
    keep.push_back(add_job(jobs, std::string(phase), phase, file.string()));
  }
  keep.push_back(add_job(jobs, "no-path", ExportPhase::done));
  keep.push_back(add_job(jobs, "gone", ExportPhase::done, (home.path() / "moved.mp4").string()));
  keep.push_back(add_job(jobs, "folder", ExportPhase::done, home.path().string()));
  keep.push_back(add_job(jobs, "done", ExportPhase::done, file.string()));

  for (const char* id : {"error", "cancelled", "rendering", "no-path"}) {
    EXPECT_EQ(call("render_output_action", {{"id", id}, {"action", "open"}}).value,
              "That export has not finished.")
        << id;
  }
  for (const char* id : {"gone", "folder"}) {
    EXPECT_EQ(call("render_output_action", {{"id", id}, {"action", "open"}}).value,
              "The exported file is no longer there. It may have been moved or deleted.");
  }
  auto paths = app.app().state<files::NativePaths>();
  // Refused actions must leave no trace: nothing recorded as written and no call to the opener.
  EXPECT_TRUE((*paths->record.lock())->written.empty());
  EXPECT_TRUE(app.host().log().calls_of("opener").empty());

  // Action names are case-sensitive, so "Open" already fails as an argument and never reaches the
  // opener, whose log is counted below.
  auto refused = call("render_output_action", {{"id", "done"}, {"action", "Open"}});
  EXPECT_TRUE(refused.err());
  EXPECT_NE(refused.value.get<std::string>().find("invalid args `action`"), std::string::npos);

  EXPECT_TRUE(call("render_output_action", {{"id", "done"}, {"action", "open"}}).value.is_null());
  EXPECT_TRUE(call("render_output_action", {{"id", "done"}, {"action", "reveal"}}).value.is_null());
  auto opener = app.host().log().calls_of("opener");
  ASSERT_EQ(opener.size(), 2u);
  EXPECT_EQ(opener[0].call, "open_path");
  EXPECT_EQ(opener[1].call, "reveal_path");
  EXPECT_EQ(opener[1].args[0], file.string());

  app.host().opener().set_failure("no handler");
  EXPECT_EQ(call("render_output_action", {{"id", "done"}, {"action", "open"}}).value,
            "Could not open the exported file.");
  EXPECT_EQ(call("render_output_action", {{"id", "done"}, {"action", "reveal"}}).value,
            "Could not show the exported file.");

  // The opener is still set to fail, and registering works regardless. It answers the path and
  // records the file both as written and as chosen.
  EXPECT_EQ(call("render_output_action", {{"id", "done"}, {"action", "register"}}).value,
            file.string());
  auto record = paths->record.lock();
  EXPECT_EQ((*record)->written.front(), file);
  EXPECT_TRUE((*record)->chosen.contains(file.string()));
}

TEST_F(RenderJobsCommands, AnOutputReplacedAfterTheExportIsNotTakenForIt) {
  const fs::path out = home.path() / "out";
  fs::create_directories(out);
  const fs::path clip = out / "clip.mp4";
  const fs::path secret = home.path() / "secret.txt";
  std::ofstream(clip) << "video";
  std::ofstream(secret) << "private";
  // Must come after the clip is written, because add_job takes the identity from the file on disk.
  auto keep = add_job(jobs, "done", ExportPhase::done, clip.string());
  // The export itself, under a name of its own, to put back.
  fs::create_directories(home.path() / "kept");
  // A hard link shares the inode, so linking it back later restores the very file the job
  // remembers. A copy would have a new inode and be refused.
  fs::create_hard_link(clip, home.path() / "kept/clip.mp4");
  const std::string gone =
      "The exported file is no longer there. It may have been moved or deleted.";
  auto paths = app.app().state<files::NativePaths>();

  // Each case leaves something readable at the expected path. The last link even leads to the
  // right content, but the path itself is then a link and no longer the exported file.
  const struct {
    const char* put;
    std::function<void()> put_there;
  } cases[] = {
      {"a link to a private file", [&] { fs::remove(clip), fs::create_symlink(secret, clip); }},
      {"another file renamed over it",
       [&] {
         fs::copy_file(secret, out / "other");
         fs::rename(out / "other", clip);
       }},
      {"a link to the export",
       [&] { fs::remove(clip), fs::create_symlink(home.path() / "kept/clip.mp4", clip); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.put);
    c.put_there();
    for (const char* action : {"register", "open", "reveal"}) {
      EXPECT_EQ(call("render_output_action", {{"id", "done"}, {"action", action}}).value, gone)
          << action;
    }
    EXPECT_TRUE((*paths->record.lock())->written.empty());
    EXPECT_TRUE((*paths->record.lock())->chosen.empty());
    EXPECT_TRUE(app.host().log().calls_of("opener").empty());
    // Puts the real export back so that the next case, and the race below, start from a file that
    // matches.
    fs::remove(clip);
    fs::create_hard_link(home.path() / "kept/clip.mp4", clip);
  }

  // Another program swaps the export and a link in and out while the page registers it: every
  // answer is the export under its own path, or the message.
  const fs::path swap = out / "swap";
  std::atomic<bool> stop{false};
  // The thread uses stop, swap and clip by reference, and all are declared earlier, so they
  // outlive it. If an assertion below leaves the test early, the jthread still joins, and the
  // round limit ends its loop.
  std::jthread writer([&] {
    for (int i = 0; i < 20000 && !stop; ++i) {
      // Each replacement is made under another name and renamed over the clip, so the path is
      // never empty. Link and export must take turns: rename does nothing when both names are
      // already the same file, and the leftover swap would make the next create fail.
      fs::create_symlink(secret, swap);
      ::rename(swap.c_str(), clip.c_str());
      fs::create_hard_link(home.path() / "kept/clip.mp4", swap);
      ::rename(swap.c_str(), clip.c_str());
    }
  });
  for (int i = 0; i < 500; ++i) {
    const auto answer = call("render_output_action", {{"id", "done"}, {"action", "register"}});
    if (answer.err()) {
      ASSERT_EQ(answer.value, gone);
    } else {
      ASSERT_EQ(answer.value, clip.string());
    }
  }
  stop = true;
  writer.join();
  // Whatever the timing was, the path of the private file must never have been recorded.
  for (const auto& chosen : (*paths->record.lock())->chosen) EXPECT_EQ(chosen, clip.string());
}

TEST_F(RenderJobsCommands, PoisonedLocksAnswerTheirBusyTexts) {
  auto keep = add_job(jobs, "render-1", ExportPhase::rendering);
  // The exception is caught inside poison while the table guard is still held, so just this job's
  // status is poisoned and the table can still be locked by the next two calls.
  poison((*jobs.jobs.lock())->at("render-1").job->status);
  EXPECT_EQ(call("render_status", {{"id", "render-1"}}).value, "Export status is busy");
  EXPECT_EQ(call("render_output_action", {{"id", "render-1"}, {"action", "open"}}).value,
            "Export status is busy");
  // The table is locked before any job is looked up, so its text now replaces the one for the
  // status. Providing a bearer answers false instead of a text.
  poison(jobs.jobs);
  EXPECT_EQ(call("render_status", {{"id", "render-1"}}).value, "Renderer jobs are busy");
  EXPECT_EQ(call("render_cancel", {{"id", "render-1"}}).value, "Renderer jobs are busy");
  EXPECT_EQ(call("render_provide_bearer", {{"id", "render-1"}, {"bearer", "b"}}).value, false);
}

TEST(RenderJobTable, SweepsFinishedJobsOnlyFromThirtyTwoEntries) {
  RenderJobs jobs;
  std::vector<CancelReceiver> keep;
  EXPECT_FALSE(has_active_render_job(**jobs.jobs.lock()));
  // With 31 entries the sweep does nothing, so finished jobs stay and the next insert brings the
  // table to 32.
  for (int i = 0; i < 31; ++i) {
    keep.push_back(add_job(jobs, "render-" + std::to_string(i), ExportPhase::done));
  }
  EXPECT_FALSE(has_active_render_job(**jobs.jobs.lock()));
  keep.push_back(add_job(jobs, "render-31", ExportPhase::preparing));
  EXPECT_EQ((*jobs.jobs.lock())->size(), 32u);
  EXPECT_TRUE(has_active_render_job(**jobs.jobs.lock()));
  // A poisoned status counts as unfinished and is never swept.
  poison((*jobs.jobs.lock())->at("render-0").job->status);
  // The sweep now finds 32 entries and removes the 30 finished ones, render-1 to render-30. The
  // poisoned render-0 and the preparing render-31 stay, and the new job makes three.
  keep.push_back(add_job(jobs, "render-32", ExportPhase::preparing));
  auto table = jobs.jobs.lock();
  EXPECT_EQ((*table)->size(), 3u);
  EXPECT_TRUE((*table)->contains("render-0"));
  EXPECT_TRUE((*table)->contains("render-31"));
  EXPECT_TRUE((*table)->contains("render-32"));
}

}  // namespace
}  // namespace velmo::render
