/*
 * Runs the FFmpeg probe against small shell scripts that play the executable, so that success,
 * silence, a failing exit and a hang can all be staged. A probe asks for the version, then for the
 * encoder list, and then makes one test encode per listed candidate; a failure in the first two
 * steps ends it with an error. Successful results are kept per path, so each test works in its own
 * temporary folder, and logs written by the scripts show how many runs took place.
 */
#include "render/encoder_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace velmo::render {
namespace {

namespace fs = std::filesystem;

fs::path write_script(const fs::path& path, const std::string& body) {
  // The stream is a temporary and closes at the end of this statement. Linux refuses to execute a
  // file that is still open for writing, so the script must be closed before it is run.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

int count_lines(const fs::path& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Runs that should finish get all the time a loaded machine may need; only the step a test makes
// hang has a short limit.
constexpr std::chrono::milliseconds kPatient = std::chrono::seconds(120);
constexpr std::chrono::milliseconds kHang = std::chrono::milliseconds(300);
constexpr ProbeTimeouts kFinishing{kPatient, kPatient, kPatient};
// The first limit is for the version run, the last for a test encode.
constexpr ProbeTimeouts kVersionHangs{kHang, kPatient, kPatient};
constexpr ProbeTimeouts kTestEncodeHangs{kPatient, kPatient, kHang};

TEST(CapabilityProbe, TestEncodeArguments) {
  const std::vector<std::string> head = {
      "-hide_banner", "-loglevel", "error", "-nostdin",
      "-f",           "lavfi",     "-i",    "color=c=black:s=1280x720:r=30",
      "-frames:v",    "1",         "-an",   "-c:v"};
  // head ends with "-c:v", so the encoder name must follow at once; the tail holds the pixel
  // format, which gif goes without, and the null output.
  auto with = [&](std::string id, std::vector<std::string> tail) {
    auto v = head;
    v.push_back(id);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  EXPECT_EQ(test_encode_arguments("gif"), with("gif", {"-f", "null", "-"}));
  EXPECT_EQ(test_encode_arguments("prores_ks"),
            with("prores_ks", {"-pix_fmt", "yuv422p10le", "-f", "null", "-"}));
  EXPECT_EQ(test_encode_arguments("libsvtav1"),
            with("libsvtav1", {"-pix_fmt", "yuv420p", "-f", "null", "-"}));
}

TEST(CapabilityProbe, ListedOnlyAsTheSecondWord) {
  const std::string list =
      "Encoders:\n V..... = Video\n ------\n V....D libx264  H.264 (codec h264)\r\n"
      " V....D fake  uses h264_qsv inside\nh264_amf first word\n\u3000X\u3000hevc_qsv\u3000d\n";
  EXPECT_TRUE(encoder_listed(list, "libx264"));
  // Here the name is the fourth word, inside a description, and in the next check it is the first;
  // neither counts.
  EXPECT_FALSE(encoder_listed(list, "h264_qsv"));
  EXPECT_FALSE(encoder_listed(list, "h264_amf"));
  EXPECT_TRUE(encoder_listed(list, "hevc_qsv"));  // split at Unicode white space
  EXPECT_FALSE(encoder_listed(list, "LIBX264"));
}

TEST(CapabilityProbe, FakeFfmpegWithUsableHardwareEncoders) {
  testing::TempDir dir("velmo-probe");
  const auto log = dir / "runs.log";
  // The second argument tells the script which step is running, and each run adds one line to the
  // log. The libx265 branch fails after writing three spaces and 1000 x to stderr; h264_nvenc
  // fails without a word.
  const auto ffmpeg = write_script(dir / "ffmpeg", R"(echo "$@" >> ")" + log.string() + R"("
case "$2" in
  -version) printf 'ffmpeg version fake-1\r\nbuilt by a test\r\n'; exit 0;;
  -encoders) printf ' V....D libx264 x\n V....D h264_qsv q\n V....D h264_amf a\n V....D h264_nvenc n\n V....D libx265 h\n'; exit 0;;
esac
while [ $# -gt 0 ]; do [ "$1" = "-c:v" ] && enc=$2; shift; done
case "$enc" in
  libx264|h264_qsv|h264_amf) exit 0;;
  libx265) printf '   ' >&2; for i in $(seq 100); do printf 'xxxxxxxxxx' >&2; done; exit 1;;
esac
exit 1
)");
  const auto caps = probe_ffmpeg(ffmpeg, kFinishing);
  ASSERT_TRUE(caps.available) << caps.error.value_or("");
  EXPECT_EQ(caps.version, "ffmpeg version fake-1");
  ASSERT_EQ(caps.encoders.size(), 17u);
  EXPECT_TRUE(caps.encoders[2].usable);  // h264_qsv
  EXPECT_TRUE(caps.encoders[3].usable);  // h264_amf
  EXPECT_TRUE(caps.encoders[1].listed);
  // h264_nvenc wrote nothing to stderr, so a fixed text takes its place.
  EXPECT_EQ(caps.encoders[1].diagnostic, "Encoder could not initialize");
  // Leading white space is dropped, and the 1000 characters are cut to 400.
  EXPECT_EQ(caps.encoders[5].diagnostic, std::string(400, 'x'));
  EXPECT_FALSE(caps.encoders[4].listed);
  EXPECT_EQ(caps.encoders[4].diagnostic, "Not included in this FFmpeg build");
  // Version, list, and one test encode per listed candidate.
  EXPECT_EQ(count_lines(log), 2 + 5);

  // These numbers are not positions in caps.encoders, whose entry 1 failed its test encode and
  // whose entry 4 is not listed.
  EXPECT_EQ(pick_hardware_h264_encoder(ffmpeg, kFinishing), (std::vector<std::size_t>{1, 2, 4}));
  // Cached by path: no further runs, even after the executable is gone.
  fs::remove(ffmpeg);
  EXPECT_TRUE(probe_ffmpeg(ffmpeg, kFinishing).available);
  // Still 2 + 5 = 7: the pick above was answered from the cache as well.
  EXPECT_EQ(count_lines(log), 7);
  // Another spelling of the same file is another path.
  EXPECT_FALSE(probe_ffmpeg(dir / "." / "ffmpeg", kFinishing).available);
}

TEST(CapabilityProbe, FailedRunsAreReportedAndNotCached) {
  testing::TempDir dir("velmo-probe");
  // exec replaces the shell with sleep, so killing the process leaves no sleeping child behind.
  const auto hang = write_script(dir / "hang", "exec sleep 30\n");
  const auto first = probe_ffmpeg(hang, kVersionHangs);
  EXPECT_FALSE(first.available);
  EXPECT_EQ(first.error, PROBE_TIMED_OUT);
  EXPECT_FALSE(first.version);
  EXPECT_TRUE(first.encoders.empty());
  // A failed probe still yields one choice, the same number that ends the list for the working
  // one.
  EXPECT_EQ(pick_hardware_h264_encoder(hang, kVersionHangs), (std::vector<std::size_t>{4}));
  // Not cached: the same path, now answering, is run afresh. (Counting the hanging runs would
  // depend on whether the shell got to write before its short limit struck.)
  write_script(hang, "echo run >> \"" + (dir / "answered.log").string() +
                         "\"\n[ \"$2\" = -version ] && echo 'ffmpeg version answered'\nexit 0\n");
  const auto answered = probe_ffmpeg(hang, kFinishing);
  EXPECT_TRUE(answered.available) << answered.error.value_or("");
  EXPECT_EQ(answered.version, "ffmpeg version answered");
  // The list run prints nothing, so no candidate is listed and no test encode follows.
  EXPECT_EQ(count_lines(dir / "answered.log"), 2);  // version and list

  const auto missing = probe_ffmpeg(dir / "missing", kFinishing);
  EXPECT_FALSE(missing.available);
  EXPECT_EQ(missing.error, "FFmpeg could not start: No such file or directory (os error 2)");
  // Compared as text, which also fixes the order of the keys, null for an absent version and an
  // empty array for the encoders.
  EXPECT_EQ(core::write_json(render_capabilities_to_json(missing)),
            R"j({"available":false,"version":null,"encoders":[],"error":"FFmpeg could not )j"
            R"j(start: No such file or directory (os error 2)"})j");

  const auto bad_version = write_script(dir / "v", "exit 1\n");
  EXPECT_EQ(probe_ffmpeg(bad_version, kFinishing).error, "FFmpeg version check failed");
  const auto bad_list = write_script(dir / "l", "[ \"$2\" = -version ] && exit 0\nexit 2\n");
  EXPECT_EQ(probe_ffmpeg(bad_list, kFinishing).error, "FFmpeg encoder enumeration failed");
  const auto silent = write_script(dir / "s", "exit 0\n");
  // A version run that succeeds without output falls back to the bare name.
  EXPECT_EQ(probe_ffmpeg(silent, kFinishing).version, "FFmpeg");
}

TEST(CapabilityProbe, HangingTestEncodeIsKilledAtTheTimeOut) {
  testing::TempDir dir("velmo-probe");
  const auto ffmpeg = write_script(dir / "ffmpeg", R"(case "$2" in
  -version) echo 'ffmpeg version hang'; exit 0;;
  -encoders) echo ' V....D libx264 x'; exit 0;;
esac
exec sleep 30
)");
  const auto caps = probe_ffmpeg(ffmpeg, kTestEncodeHangs);
  // A hanging test encode counts against that encoder alone; the probe as a whole succeeds.
  ASSERT_TRUE(caps.available);
  EXPECT_FALSE(caps.encoders[0].usable);
  EXPECT_EQ(caps.encoders[0].diagnostic, PROBE_TIMED_OUT);
}

}  // namespace
}  // namespace velmo::render
