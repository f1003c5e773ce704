// The pieces of a media job that need no network: the programs it runs, content types, ffprobe's
// JSON, FFmpeg's progress and diagnostics, the sprite grid, the peaks fold and file, and the
// proxy's arguments.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "native_media/ffmpeg.h"
#include "native_media/media_analysis.h"
#include "native_media/media_job_steps.h"
#include "native_media/media_jobs.h"
#include "native_media/media_probe.h"
#include "native_media/media_proxy.h"
#include "peaks_file.h"
#include "render/encoder_probe.h"
#include "render/render_runtime.h"
#include "temp_dir.h"

namespace velmo::native_media {
namespace {

namespace fs = std::filesystem;

// The runtime's FFmpeg and ffprobe when its folder passed the check, else the system's when both
// are files; only without either pair does a job fail, with the runtime's own message.
TEST(MediaPrograms, TheRuntimesThenTheSystemsThenTheRuntimesMessage) {
  testing::TempDir dir("velmo-media-programs");
  fs::create_directories(dir / "system");
  // Real files for the system's pair, and a link to each one to show that links are accepted.
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    std::ofstream(dir / "system" / name) << "#!/bin/sh\n";
    fs::create_symlink(dir / "system" / name, dir / (std::string("link-") + name));
  }
  const MediaPrograms system{dir / "system/ffmpeg", dir / "system/ffprobe"};
  // This folder is not created on disk: once the runtime's check has passed, the programs' paths
  // are built from it without looking for them.
  const std::expected<fs::path, std::string> runtime = dir / "render-runtime";
  const std::expected<fs::path, std::string> missing =
      std::unexpected(std::string(render::RUNTIME_MISSING));
  const std::expected<fs::path, std::string> unavailable =
      std::unexpected(std::string(render::RESOURCES_UNAVAILABLE));
  const struct {
    const char* name;
    // Refers to one of the three values above, which live until the end of the test.
    const std::expected<fs::path, std::string>& runtime;
    MediaPrograms system;
    std::expected<MediaPrograms, std::string> expected;
  } cases[] = {
      {"the runtime passed", runtime, system,
       MediaPrograms{dir / "render-runtime/binaries/ffmpeg",
                     dir / "render-runtime/binaries/ffprobe"}},
      {"the system's", missing, system, system},
      {"the system's through links",
       missing,
       {dir / "link-ffmpeg", dir / "link-ffprobe"},
       MediaPrograms{dir / "link-ffmpeg", dir / "link-ffprobe"}},
      {"no ffprobe",
       missing,
       {system.ffmpeg, dir / "system/none"},
       std::unexpected(missing.error())},
      {"a folder for FFmpeg",
       missing,
       {dir / "system", system.ffprobe},
       std::unexpected(missing.error())},
      {"another message of the runtime",
       unavailable,
       {dir / "none", dir / "none"},
       std::unexpected(unavailable.error())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = media_programs_from(c.runtime, c.system);
    // Both sides must agree before either is read, since taking the value of a failed result is
    // not allowed.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->ffmpeg, c.expected->ffmpeg);
      EXPECT_EQ(got->ffprobe, c.expected->ffprobe);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

TEST(MediaContentType, TextAndJsonTypesAreRefused) {
  const struct {
    // No type at all is accepted, as are the general binary ones; the test refuses what is clearly
    // text or JSON. Spaces around the type and letter case do not matter, and "json" is found even
    // in a parameter, as in "video/mp4; x=json".
    std::optional<std::string_view> type;
    bool accepted;
  } cases[] = {
      {std::nullopt, true},          {"video/mp4", true},
      {"audio/mpeg", true},          {"application/octet-stream", true},
      {"binary/octet-stream", true}, {" Text/HTML ", false},
      {"application/json", false},   {"application/ld+JSON", false},
      {"video/mp4; x=json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("(none)"));
    EXPECT_EQ(is_media_content_type(c.type), c.accepted);
  }
}

TEST(ProbeOutput, DurationsSizesRotationAndCoverArt) {
  // The container's duration comes first; when it is absent, zero or not a number, the chosen
  // stream's is used, written as text or as a number. Of two videos the first counts, even if the
  // second is larger.
  const struct {
    const char* json;
    // The expected values are duration, width, height, then whether there is video and audio. A
    // quarter turn such as -90 or 270 swaps the sides, so 1920 × 1080 becomes 1080 × 1920. Sizes
    // out of range are clamped: 1e12 becomes 4294967295 and -5 becomes 0, while a rotation that is
    // no number is ignored.
    ProbeResult expected;
  } cases[] = {
      {R"({"format":{"duration":"12.5"},"streams":[{"codec_type":"audio","duration":"13.0"}]})",
       {12.5, 0, 0, false, true}},
      {R"({"format":{"duration":"x"},"streams":[{"codec_type":"audio","duration":"13.0"}]})",
       {13.0, 0, 0, false, true}},
      {R"({"format":{"duration":0},"streams":[{"codec_type":"audio","duration":13}]})",
       {13.0, 0, 0, false, true}},
      {R"({"streams":[{"codec_type":"video","width":640,"height":360,"duration":"2"},
                      {"codec_type":"video","width":1920,"height":1080,"duration":"9"}]})",
       {2.0, 640, 360, true, false}},
      {R"({"streams":[{"codec_type":"video","width":1920,"height":1080,
                       "side_data_list":[{"x":1},{"rotation":-90}]}]})",
       {0, 1080, 1920, true, false}},
      {R"({"streams":[{"codec_type":"video","width":1920,"height":1080,
                       "side_data_list":[{"rotation":180},{"rotation":" 270 "}]}]})",
       {0, 1080, 1920, true, false}},
      {R"({"streams":[{"codec_type":"video","width":1e12,"height":-5,
                       "side_data_list":[{"rotation":"ninety"}]}]})",
       {0, 4294967295u, 0, true, false}},
      // A cover picture is no video: neither its size nor its duration count.
      {R"({"streams":[{"codec_type":"audio","duration":"3"},
                      {"codec_type":"video","width":600,"height":600,"duration":"99",
                       "disposition":{"attached_pic":1}}]})",
       {3.0, 0, 0, false, true}},
      // A repeat where nothing is read is still JSON; a stream that gives a key it reads twice
      // is passed over like a malformed one.
      {R"({"streams":[{"codec_type":"audio","tags":{"a":"1","a":"2"},"tags":0,"duration":4},
                      {"codec_type":"video","codec_type":"video","width":8,"height":8}]})",
       {4.0, 0, 0, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto probe = read_probe_output(c.json);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(*probe, c.expected);
  }
  // Valid JSON without a usable stream: subtitles and data only, an array in place of the object,
  // and a video stream that is just a cover picture.
  for (const char* refused :
       {R"({"streams":[{"codec_type":"subtitle"},{"codec_type":"data"}]})", R"([1,2])",
        R"({"streams":[{"codec_type":"video",)"
        R"("disposition":{"attached_pic":1}}]})"}) {
    EXPECT_EQ(read_probe_output(refused).error(), "no audio or video stream") << refused;
  }
  // Text after a complete object makes the whole output invalid; the part before it is not used.
  EXPECT_EQ(read_probe_output("{} x").error(), "ffprobe output is not JSON");
}

TEST(FfmpegProgress, LinesAndDiagnostics) {
  // Both keys carry microseconds, also the one ending in _ms, so 2000000 is 2.0 seconds. Space
  // before the key and a trailing carriage return are tolerated, but the "=" must follow the key
  // directly. Negative, overflowing and non-numeric values give nothing.
  const struct {
    const char* line;
    std::optional<double> seconds;
  } lines[] = {{"out_time_us=1500000", 1.5},
               {" out_time_ms=2000000\r", 2.0},
               {"out_time_us=+7", 0.000007},
               {"out_time_ms = 20", std::nullopt},
               {"out_time_us=N/A", std::nullopt},
               {"out_time_us=-1", std::nullopt},
               {"out_time_us=+-1", std::nullopt},
               {"out_time=00:00:01.5", std::nullopt},
               {"out_time_us=99999999999999999999", std::nullopt}};
  for (const auto& c : lines) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_progress_line(c.line), c.seconds);
  }

  std::vector<double> progress;
  FfmpegStderrReader reader([&](double v) { progress.push_back(v); });
  // The number is split between two chunks: "10" and "00000" must be joined to 1000000, one
  // second, and not be read as 10 first.
  reader.feed("frame=1\nout_time_us=10");
  reader.feed("00000\r\n\n   \n");
  // A line that is not UTF-8 is kept, decoded leniently, and reading goes on.
  reader.feed("bad \xff byte\n");
  for (int i = 1; i <= 8; ++i) reader.feed("line " + std::to_string(i) + "\n");
  // No line break follows the last text, so it is finish() that has to add it.
  reader.feed("out_time_us=2000000\nlast without newline");
  EXPECT_EQ(progress, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(reader.finish(),
            "line 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\n"
            "last without newline");

  // A reader without a callback still collects diagnostics. The invalid byte comes back as the
  // replacement character U+FFFD.
  FfmpegStderrReader lenient(nullptr);
  lenient.feed("bad \xff byte\n");
  EXPECT_EQ(lenient.finish(), "bad \xEF\xBF\xBD byte");

  // Of a long line only the bytes of its first 400 characters are kept, wherever the chunks
  // end; an "=" past them still drops the line, and so does white space alone.
  const std::string long_line(kLongestKeptLine + 5000, 'x');
  FfmpegStderrReader bounded(nullptr);
  // Steps of 777 bytes make the line span many chunks, so the bound has to hold for the line and
  // not for each chunk.
  for (std::size_t at = 0; at < long_line.size(); at += 777) {
    bounded.feed(std::string_view(long_line).substr(at, 777));
  }
  bounded.feed("\n" + std::string(kLongestKeptLine + 10, 'y') + "=1\n");
  bounded.feed(std::string(kLongestKeptLine + 10, ' ') + "\r\n");
  bounded.feed(std::string(kLongestKeptLine, '\xe2') + "\xe2\x82\xac tail");
  // The cut comes before the decoding: the bytes kept are the lone 0xe2 ones, and the valid
  // character and the tail after them are gone.
  EXPECT_EQ(bounded.finish(), std::string(kLongestKeptLine, 'x') + "\n" +
                                  core::utf8_lossy(std::string(kLongestKeptLine, '\xe2')));

  // Small codes are printed in decimal. Large and negative ones appear as 32 bits in hexadecimal,
  // so 3221225477 is 0xc0000005 and -1 is 0xffffffff.
  EXPECT_EQ(ffmpeg_exit_text(1), "FFmpeg exited with exit code: 1");
  EXPECT_EQ(ffmpeg_exit_text(3221225477), "FFmpeg exited with exit code: 0xc0000005");
  EXPECT_EQ(ffmpeg_exit_text(-1), "FFmpeg exited with exit code: 0xffffffff");
}

// A shell script stands in for FFmpeg: each way a run ends, and the text it is told with.
TEST(FfmpegRun, EachEndIsToldWithItsText) {
  // A diagnostic line takes the place of the exit code in the message, and "progress=end" is not
  // taken for one. In the kill cases $$ is the shell itself, so the signal ends the very process
  // that was started.
  const struct {
    const char* script;
    std::optional<std::string> failure;  // none: finished
  } cases[] = {
      {"echo out_time_us=1500000 >&2; echo chunk", std::nullopt},
      {"exit 1", "FFmpeg exited with exit code: 1"},
      {"echo 'Invalid data found' >&2; echo progress=end >&2; exit 1", "Invalid data found"},
      {"kill -9 $$", "FFmpeg was killed by signal 9"},
      {"kill -TERM $$", "FFmpeg was killed by signal 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FfmpegRun run;
    run.program = "/bin/sh";
    run.args = {"-c", c.script};
    std::vector<double> progress;
    std::string out;
    run.report = [&progress](double v) { progress.push_back(v); };
    run.on_stdout = [&out](std::span<const std::uint8_t> chunk) {
      out.append(chunk.begin(), chunk.end());
    };
    const auto outcome = run_ffmpeg(run);
    if (!c.failure) {
      // Just the successful script is checked for progress and output: 1500000 µs is 1.5 seconds,
      // and the chunk arrives with its line break.
      EXPECT_TRUE(std::holds_alternative<FfmpegFinished>(outcome));
      EXPECT_EQ(progress, (std::vector<double>{1.5}));
      EXPECT_EQ(out, "chunk\n");
    } else {
      ASSERT_TRUE(std::holds_alternative<FfmpegFailed>(outcome));
      EXPECT_EQ(std::get<FfmpegFailed>(outcome).text, *c.failure);
    }
  }

  FfmpegRun missing;
  // The program cannot be started at all, which is reported as a failure with the system's error
  // text and not as an exit code.
  missing.program = "/nonexistent/ffmpeg";
  const auto not_started = run_ffmpeg(missing);
  ASSERT_TRUE(std::holds_alternative<FfmpegFailed>(not_started));
  EXPECT_EQ(std::get<FfmpegFailed>(not_started).text,
            "FFmpeg could not start: No such file or directory (os error 2)");

  FfmpegRun cancelled;
  cancelled.program = "/bin/sh";
  // exec replaces the shell by sleep, so one process is left to stop. Were the shell to wait for a
  // child, the child could outlive it and keep the output pipes open.
  cancelled.args = {"-c", "exec sleep 60"};
  cancelled.cancel = new_media_job_cancel();
  // The cancel is set when the run reports its start, so it meets a live process; without a
  // working cancel the test would take the full 60 seconds.
  cancelled.on_start = [&] { cancelled.cancel->cancel(); };
  EXPECT_TRUE(std::holds_alternative<FfmpegCancelled>(run_ffmpeg(cancelled)));
}

TEST(SpriteGrid, IntervalCountAndLayoutByDuration) {
  // The interval is at least 0.25 s and otherwise the duration over 240 frames, rounded up to a
  // millisecond: 61 / 240 = 0.2542 gives 0.255. The count rounds up as well: 7.3 / 0.25 = 29.2
  // gives 30 frames, in 16 columns and 2 rows. Zero, negative and NaN durations get the grid of
  // one second.
  const struct {
    double duration;
    double interval;
    std::uint32_t count, columns, rows;
    const char* filter_start;
  } cases[] = {
      {0.1, 0.25, 1, 1, 1, "fps=1/0.25,"},      {0.5, 0.25, 2, 2, 1, "fps=1/0.25,"},
      {1, 0.25, 4, 4, 1, "fps=1/0.25,"},        {7.3, 0.25, 30, 16, 2, "fps=1/0.25,"},
      {10, 0.25, 40, 16, 3, "fps=1/0.25,"},     {60, 0.25, 240, 16, 15, "fps=1/0.25,"},
      {61, 0.255, 240, 16, 15, "fps=1/0.255,"}, {100, 0.417, 240, 16, 15, "fps=1/0.417,"},
      {3600, 15, 240, 16, 15, "fps=1/15,"},     {0, 0.25, 4, 4, 1, "fps=1/0.25,"},
      {-3, 0.25, 4, 4, 1, "fps=1/0.25,"},       {NAN, 0.25, 4, 4, 1, "fps=1/0.25,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    const SpriteGrid grid = sprite_grid(c.duration);
    EXPECT_EQ(grid, (SpriteGrid{c.interval, c.count, c.columns, c.rows, 96}));
    EXPECT_TRUE(sprite_filter(grid).starts_with(c.filter_start)) << sprite_filter(grid);
  }
  // Ten seconds give 40 frames; three rows of 16 have 48 cells, so the last eight have no frame.
  EXPECT_EQ(sprite_filter(sprite_grid(10)), "fps=1/0.25,scale=-2:96:flags=bilinear,tile=16x3");
}

// Writes 16-bit samples lowest byte first. The masks also serve negative values: -32768 becomes
// the bytes 0x00 and 0x80.
std::vector<std::uint8_t> samples(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (int v : values) {
    bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
    bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
  }
  return bytes;
}

TEST(Peaks, WindowsSplitSamplesAndTheFile) {
  // 81 samples: one full window, then the 81st alone; a sample split over two chunks.
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 80; ++i) {
    // One extreme value in the middle of the window must become its minimum, while the maximum
    // stays 79 from the last sample.
    const auto s = samples({i == 40 ? -32768 : i});
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
  const auto last = samples({1234});
  bytes.insert(bytes.end(), last.begin(), last.end());
  bytes.push_back(0x7f);  // an odd last byte is ignored
  PeaksAccumulator accumulator;
  // The 163 bytes go in as 23 chunks of 7 and one of 2. As 7 is odd, the first chunk ends in the
  // middle of a sample, whose first byte has to be carried over to the next call.
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    accumulator.fold(std::span(bytes).subspan(at, std::min<std::size_t>(7, bytes.size() - at)));
  }
  const auto pairs = accumulator.finish();
  // The second window has a single sample, which is both its minimum and its maximum.
  EXPECT_EQ(pairs, (std::vector<PeakPair>{{-32768, 79}, {1234, 1234}}));

  const auto file = peaks_file_bytes(pairs);
  // A 16-byte header, then two 16-bit values for each of the two pairs.
  ASSERT_EQ(file.size(), 16u + 8u);
  // The length is given because the text contains zero bytes, at the first of which it would
  // otherwise end.
  EXPECT_EQ(std::string(file.begin(), file.begin() + 16),
            std::string("VMPK\x01\x00\x0a\x00\x40\x1f\x00\x00\x02\x00\x00\x00", 16));
  EXPECT_EQ(testing::read_peaks_file(file), pairs);
  // No pairs still give a complete header, not an empty file.
  EXPECT_EQ(peaks_file_bytes({}).size(), 16u);
  auto cut = file;
  cut.pop_back();
  // A file one byte short must be refused, not read as fewer pairs.
  EXPECT_FALSE(testing::read_peaks_file(cut));
}

TEST(JpegSize, FrameHeaderAfterOtherSegments) {
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF,
                                          0xC0, 0x00, 0x11, 0x08, 0x00, 0x60, 0x02, 0x00, 0x03};
  // The segment in front is skipped by its length of 4. The frame header names the height first,
  // 0x0060 = 96, then the width, 0x0200 = 512, while the result has the width first.
  EXPECT_EQ(jpeg_pixel_size(jpeg), (std::pair<std::uint32_t, std::uint32_t>{512, 96}));
  // Twelve bytes end just after the frame segment's length, before the size itself.
  EXPECT_FALSE(jpeg_pixel_size(std::span(jpeg).first(12)));
  EXPECT_FALSE(jpeg_pixel_size(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
}

TEST(ProxyArguments, EncoderPixelFormatAudioAndEvenShortSide) {
  // Video without sound, so the arguments must switch audio off and must not ask for an audio
  // stream.
  const ProbeResult silent{10, 321, 241, true, false};
  const auto args = proxy_arguments("/w/K.src", "/p/K.mp4.part", silent, ProxyEncoder::libx264);
  const auto has = [&](std::string_view a) {
    return std::find(args.begin(), args.end(), a) != args.end();
  };
  EXPECT_TRUE(has("-an"));
  EXPECT_FALSE(has("0:a:0"));
  EXPECT_TRUE(has("libx264"));
  // FFmpeg takes the options before a file name as belonging to it, so the output path has to come
  // last.
  EXPECT_EQ(args.back(), "/p/K.mp4.part");
  // The shorter side is capped at 540 and cut to an even number; -2 lets the other follow the
  // aspect ratio and stay even. 1920 × 1080 becomes 960 × 540, and a height of 241 becomes 240.
  // The quotes keep the commas inside the expressions from separating filters.
  EXPECT_EQ(proxy_scale_filter(ProxyEncoder::libx264),
            "scale=w='if(gte(iw,ih),-2,min(540,trunc(iw/2)*2))':h='if(gte(iw,ih),"
            "min(540,trunc(ih/2)*2),-2)':flags=bilinear,format=yuv420p");
  EXPECT_TRUE(proxy_scale_filter(ProxyEncoder::h264_qsv).ends_with("format=nv12"));
  EXPECT_TRUE(proxy_scale_filter(ProxyEncoder::h264_nvenc).ends_with("format=yuv420p"));

  const auto with_audio =
      proxy_arguments("/w/K.src", "/p/K.mp4.part", {10, 8, 8, true, true}, ProxyEncoder::h264_qsv);
  const auto at = std::find(with_audio.begin(), with_audio.end(), "-c:v");
  // The next check reads six arguments from this place, so the option has to be there first.
  ASSERT_NE(at, with_audio.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 6),
            (std::vector<std::string>{"-c:v", "h264_qsv", "-preset", "veryfast", "-global_quality",
                                      "26"}));
  // The sample rate is given when the source has sound.
  EXPECT_NE(std::find(with_audio.begin(), with_audio.end(), "48000"), with_audio.end());
}

// The engine's probe numbers its hardware H.264 candidates in its own table's order and the
// software encoder last; each number must name the same encoder here.
TEST(ProxyEncoders, TheProbesNumbersNameTheSameEncoders) {
  std::size_t number = 0;
  for (const auto& candidate : render::ENCODER_CANDIDATES) {
    if (!candidate.hardware || candidate.family != render::CodecFamily::H264) continue;
    // The number advances just for the candidates that pass the filter above, so skipped ones
    // leave no gaps. A reordered table would pair a number with another encoder's name and fail
    // here.
    const auto encoder = proxy_encoder_of_pick(number++);
    ASSERT_TRUE(encoder) << candidate.id;
    EXPECT_EQ(proxy_encoder_name(*encoder), candidate.id);
  }
  // After the loop the number equals the count of hardware candidates, which is the software
  // encoder's place; one further there is no encoder.
  EXPECT_EQ(proxy_encoder_of_pick(number), ProxyEncoder::libx264);
  EXPECT_FALSE(proxy_encoder_of_pick(number + 1));
}

}  // namespace
}  // namespace velmo::native_media
