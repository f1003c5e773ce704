/*
 * Covers the path of one output line from the render worker: it is parsed into an event, and the
 * event is applied to a job's status. Parsing is tested with a table of accepted and refused
 * lines. Applying is tested on jobs with a known frame total and a real destination, since a done
 * event counts only if it agrees with both. Once a job is done or cancelled, later events and
 * failures must not alter it.
 */
#include "render/worker_events.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace velmo::render {
namespace {

// An event may be an object, with its type anywhere among the members, or an array that begins
// with the type and lists the members in order. The object may leave out width, height and fps,
// while the array must give them as null: "done" with four elements is refused, with seven it is
// read.
TEST(WorkerEventLine, ReadingTable) {
  struct Case {
    const char* line;
    int variant;  // -1: refused; else the WorkerEvent index
  };
  // Counts must be written as plain integers, so 1.0 and 1e3 are refused although they are whole.
  // Width is refused at 4294967296, one above the 32-bit range, and size at 18446744073709551616,
  // one above the 64-bit range. White space around the line is fine, but a byte order mark, a byte
  // that is not UTF-8, or a second value after the first is not.
  const Case cases[] = {
      {R"({"type":"progress","stage":"rendering","progress":0.2,"renderedFrames":10,)"
       R"("encodedFrames":0,"totalFrames":100,"fps":30})"
       "\n",
       0},
      {R"( {"stage":"x","progress":1,"renderedFrames":0,"encodedFrames":0,"totalFrames":0,)"
       R"("type":"progress"})"
       "\r\n\t",
       0},
      {R"({"type":"done","outputPath":"/o.mp4","size":5,"frames":9})", 1},
      {R"({"type":"done","outputPath":"/o.mp4","size":5,"frames":9,"width":null,"fps":30})", 1},
      {R"({"type":"error","message":"boom"})", 2},
      {R"({"type":"cancelled","extra":[1,2]})", 3},
      {R"(["progress","rendering",0.5,1,1,10])", 0},
      {R"(["done","/o.mp4",5,9,null,null,null])", 1},
      {R"(["error","boom"])", 2},
      {R"(["cancelled"])", 3},
      // Only the variant's own members may not repeat.
      {R"({"type":"cancelled","extra":1,"extra":{"a":1,"a":2}})", 3},
      {R"({"type":"error","message":"m","outputPath":"a","outputPath":"b"})", 2},
      // Refusals.
      {"", -1},
      {"not json", -1},
      {R"({"type":"cancelled"} x)", -1},
      {R"({"type":"cancelled"}{"type":"cancelled"})", -1},
      {R"({"type":"Cancelled"})", -1},
      {R"({"type":"other"})", -1},
      {R"({"kind":"cancelled"})", -1},
      {R"({"type":"cancelled","type":"cancelled"})", -1},
      {R"({"type":"error","message":"a","message":"b"})", -1},
      {R"({"type":"error"})", -1},
      {R"({"type":"error","message":5})", -1},
      {R"({"type":"done","outputPath":"/o","size":1.0,"frames":9})", -1},
      {R"({"type":"done","outputPath":"/o","size":1e3,"frames":9})", -1},
      {R"({"type":"done","outputPath":"/o","size":-1,"frames":9})", -1},
      {R"({"type":"done","outputPath":"/o","size":1,"frames":9,"width":4294967296})", -1},
      {R"({"type":"done","outputPath":"/o","size":18446744073709551616,"frames":9})", -1},
      {R"({"type":"progress","stage":"rendering","progress":"0.5","renderedFrames":1,)"
       R"("encodedFrames":1,"totalFrames":1})",
       -1},
      {R"(["progress","rendering",0.5,1,1])", -1},
      {R"(["error","a","b"])", -1},
      {R"(["done","/o.mp4",5,9])", -1},
      {"\xEF\xBB\xBF{\"type\":\"cancelled\"}", -1},
      {"{\"type\":\"error\",\"message\":\"\xFF\"}", -1},
      {"7", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto event = parse_worker_event(c.line);
    if (c.variant < 0) {
      EXPECT_FALSE(event);
    } else {
      ASSERT_TRUE(event);
      EXPECT_EQ(static_cast<int>(event->index()), c.variant);
    }
  }
  // After the frames come width, height and fps by position, so the null in the middle must empty
  // the height without shifting fps.
  auto done = parse_worker_event(R"(["done","/o.mp4",5,9,1280,null,30])");
  ASSERT_TRUE(done);
  const auto& d = std::get<WorkerDone>(*done);
  EXPECT_EQ(d.width, 1280u);
  EXPECT_FALSE(d.height);
  EXPECT_EQ(d.fps, 30u);
}

TEST(WorkerEventLine, PathsCompareByComponents) {
  // Repeated slashes, "." and a trailing slash do not change the components. ".." stays a
  // component of its own, as removing it could give a different file when a folder is a link.
  EXPECT_TRUE(same_path("/a/b/c.mp4", "/a//b/./c.mp4"));
  EXPECT_TRUE(same_path("/a/b/", "/a/b"));
  EXPECT_FALSE(same_path("/a/B/c.mp4", "/a/b/c.mp4"));
  EXPECT_FALSE(same_path("/a\\b", "/a/b"));  // "\" is a name byte here
  EXPECT_FALSE(same_path("a/b", "/a/b"));
  EXPECT_FALSE(same_path("/a/../b", "/b"));
}

// out is built from dir and so must be declared after it. It is only a path at first; a test that
// needs the file writes it itself. The job's total of 100 frames is what done_line reports by
// default.
class ApplyWorkerEvent : public ::testing::Test {
 protected:
  testing::TempDir dir{"velmo-events"};
  std::filesystem::path out = dir / "out.mp4";
  RenderJob job{initial()};

  static ExportStatus initial() {
    ExportStatus s;
    s.id = "render-1";
    s.total_frames = 100;
    s.encoder = "libx264";
    return s;
  }
  // Returns a copy, so the lock is free again before the caller checks or changes anything.
  ExportStatus status() { return **job.status.lock(); }
  void set_phase(std::string_view phase) { (*job.status.lock())->phase = phase; }
  // A failed assertion leaves only this helper, not the calling test.
  void apply(const char* line) {
    auto event = parse_worker_event(line);
    ASSERT_TRUE(event) << line;
    apply_worker_event(job, *event, out);
  }
  // The path is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  std::string done_line(std::uint64_t size, std::uint64_t frames = 100,
                        std::string path = {}) const {
    return R"({"type":"done","outputPath":")" + (path.empty() ? out.string() : path) +
           R"(","size":)" + std::to_string(size) + R"(,"frames":)" + std::to_string(frames) +
           R"(,"width":640,"height":360,"fps":30})";
  }
  // The stream is a temporary that closes at the end of the statement, so the size on disk is
  // final when this returns.
  void write_output(std::size_t bytes) { std::ofstream(out) << std::string(bytes, 'v'); }
};

std::string progress(const char* stage, const char* value, int rendered, int encoded,
                     int total = 100) {
  return std::string(R"({"type":"progress","stage":")") + stage + R"(","progress":)" + value +
         R"(,"renderedFrames":)" + std::to_string(rendered) + R"(,"encodedFrames":)" +
         std::to_string(encoded) + R"(,"totalFrames":)" + std::to_string(total) + "}";
}

TEST_F(ApplyWorkerEvent, ProgressRules) {
  struct Step {
    std::string line;
    const char* phase;
    double progress;
    std::uint64_t rendered;
  };
  // The steps share one job, so each starts from the state the one before left. Progress keeps its
  // highest value while the counts may fall: 0.3 after 0.5 stays 0.5, with 40 rendered. 1.2 is
  // held at 0.95, which leaves 1.0 for the done event. The last four lines are ignored whole, for
  // an unknown stage, a total other than 100, or a count above it.
  const Step steps[] = {
      {progress("rendering", "0.5", 50, 10), "rendering", 0.5, 50},
      {progress("encoding", "0.3", 40, 20), "encoding", 0.5, 40},  // never backwards
      {progress("validating", "1.2", 60, 30), "validating", 0.95, 60},
      {progress("rendering", "-2", 61, 31), "rendering", 0.95, 61},  // earlier stage again
      {progress("Rendering", "0.1", 1, 1), "rendering", 0.95, 61},
      {progress("rendering", "0.1", 1, 1, 99), "rendering", 0.95, 61},
      {progress("rendering", "0.1", 101, 1), "rendering", 0.95, 61},
      {progress("rendering", "0.1", 1, 101), "rendering", 0.95, 61},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    apply(step.line.c_str());
    const auto s = status();
    EXPECT_EQ(s.phase, step.phase);
    EXPECT_DOUBLE_EQ(s.progress, step.progress);
    EXPECT_EQ(s.rendered_frames, step.rendered);
  }
  // While a cancel is pending the counts still move, but a progress line must not bring back a
  // running phase.
  set_phase(ExportPhase::cancelling);
  apply(progress("encoding", "0.2", 70, 70).c_str());
  EXPECT_EQ(status().phase, "cancelling");
  EXPECT_EQ(status().encoded_frames, 70u);
}

TEST_F(ApplyWorkerEvent, AcknowledgementTable) {
  struct Case {
    const char* name;
    std::size_t file_bytes;  // 0: no file
    std::uint64_t size;
    std::uint64_t frames;
    std::string path;  // empty: the chosen one
    bool valid;
  };
  const std::string spelled = dir.path().string() + "//./out.mp4/";
  const std::string upper = (dir / "OUT.mp4").string();
  // Each refused row departs from the matching one in a single point. The reported size must equal
  // the bytes on disk, so 13 for a 12-byte file fails, and zero is refused as well.
  const Case cases[] = {
      {"matching", 12, 12, 100, "", true},
      {"another spelling of the same components", 12, 12, 100, spelled, true},
      {"zero size", 12, 0, 100, "", false},
      {"size one byte off", 12, 13, 100, "", false},
      {"frames off", 12, 12, 99, "", false},
      {"letter case differs", 12, 12, 100, upper, false},
      {"no file", 0, 12, 100, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out);
    if (c.file_bytes) write_output(c.file_bytes);
    // A fresh job for each row, because the final phase of the row before would block any change.
    RenderJob fresh_job{initial()};
    auto event = parse_worker_event(done_line(c.size, c.frames, c.path));
    ASSERT_TRUE(event);
    apply_worker_event(fresh_job, *event, out);
    const auto s = **fresh_job.status.lock();
    if (c.valid) {
      EXPECT_EQ(s.phase, "done");
      EXPECT_EQ(s.progress, 1.0);
      // The path is kept as the worker spelled it, not in the normal form used to compare it.
      EXPECT_EQ(s.output_path, c.path.empty() ? out.string() : c.path);
      EXPECT_EQ(s.size, c.size);
      EXPECT_EQ(s.width, 640u);
      EXPECT_EQ(s.rendered_frames, 100u);
      EXPECT_EQ(s.encoded_frames, 100u);
    } else {
      EXPECT_EQ(s.phase, "error");
      EXPECT_EQ(s.error, INVALID_ACKNOWLEDGEMENT);
      EXPECT_FALSE(s.output_path);
    }
  }
  // A folder at the destination is not the file.
  std::filesystem::remove(out);
  // Many file systems report 4096 as the size of a small folder, so a check of the size alone
  // could pass here.
  std::filesystem::create_directory(out);
  apply(done_line(4096).c_str());
  EXPECT_EQ(status().error, INVALID_ACKNOWLEDGEMENT);
}

TEST_F(ApplyWorkerEvent, ARepeatInsideAnIgnoredMemberStillEndsDone) {
  write_output(12);
  const std::string done = done_line(12);
  // Dropping the brace lets members be added at the end of a line that is otherwise a valid done
  // event.
  const std::string head = done.substr(0, done.size() - 1);  // without the closing brace
  for (const std::string ignored : {R"("meta":{"a":1,"a":2})", R"("log":[{"k":1,"k":1}])"}) {
    SCOPED_TRACE(ignored);
    RenderJob fresh_job{initial()};
    auto event = parse_worker_event(head + "," + ignored + "}");
    ASSERT_TRUE(event) << "the line is refused";
    apply_worker_event(fresh_job, *event, out);
    EXPECT_EQ((*fresh_job.status.lock())->phase, "done");
  }
  // Its own member twice still refuses the line, and the job goes on as it was.
  EXPECT_FALSE(parse_worker_event(head + R"(,"size":12})"));
  EXPECT_FALSE(parse_worker_event(head + R"(,"type":"done"})"));
}

TEST_F(ApplyWorkerEvent, FinalPhasesNeverChange) {
  write_output(7);
  (*job.status.lock())->width = 1;
  // This line is written by hand because done_line always sends a width, and here the width has to
  // be missing.
  apply(
      (R"({"type":"done","outputPath":")" + out.string() + R"(","size":7,"frames":100})").c_str());
  EXPECT_EQ(status().phase, "done");
  EXPECT_FALSE(status().width);  // a missing value replaces an earlier one
  // One line of each event type, all well formed, so it is the final phase that holds them off and
  // not the parser.
  for (const auto& line :
       {done_line(7), std::string(R"({"type":"error","message":"x"})"),
        std::string(R"({"type":"cancelled"})"), progress("rendering", "0.1", 1, 1)}) {
    apply(line.c_str());
  }
  fail_render_job(job, "late");
  EXPECT_EQ(status().phase, "done");
  EXPECT_FALSE(status().error);

  RenderJob cancelled{initial()};
  apply_worker_event(cancelled, WorkerCancelled{}, out);
  fail_render_job(cancelled, "late");
  EXPECT_EQ((*cancelled.status.lock())->phase, "cancelled");
  EXPECT_FALSE((*cancelled.status.lock())->error);
}

TEST_F(ApplyWorkerEvent, ErrorTextsAreCutByCharacters) {
  std::string message;
  for (int i = 0; i < 1500; ++i) message += "\u00e9x";  // 3000 characters, 4500 bytes
  // The worker's text is cut at 2000 characters, here 1000 pairs of two bytes plus one, or 3000
  // bytes. A cut counted in bytes would keep a different length and could split an accented
  // letter.
  apply_worker_event(job, WorkerError{message}, out);
  const auto s = status();
  EXPECT_EQ(s.phase, "error");
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->size(), 3000u);  // 1000 of each
  EXPECT_TRUE(s.error->ends_with("x"));

  RenderJob failed{initial()};
  fail_render_job(failed, std::string(5000, 'm'));
  EXPECT_EQ((*failed.status.lock())->error->size(), 5000u);  // the program's own texts whole
}

}  // namespace
}  // namespace velmo::render
