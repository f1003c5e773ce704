#pragma once
// One FFmpeg run of the media engine on the child runner: "-progress" lines turned into seconds
// done, the cancel flag ending the tree at once, and the end of the run turned into an outcome.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native_media/media_records.h"

namespace velmo::native_media {

inline constexpr std::chrono::milliseconds kFfmpegPoll{50};
inline constexpr std::size_t kRetainedDiagnosticLines = 8;
inline constexpr std::size_t kLongestFfmpegError = 400;

// Quiet, never asking, progress on standard error, and the source opened only by a media demuxer.
std::vector<std::string> ffmpeg_input_arguments(const std::filesystem::path& source);

// Seconds from "out_time_us=N" or "out_time_ms=N" (both microseconds); none otherwise.
std::optional<double> parse_progress_line(std::string_view line);

// The bytes of a line that can hold its first 400 characters; the rest of a line is dropped.
inline constexpr std::size_t kLongestKeptLine = 4 * kLongestFfmpegError;

// Collects FFmpeg's standard error: progress values go to `on_progress`, the last eight lines
// that are neither progress output nor blank are kept as the diagnostic text. Bytes that are not
// UTF-8 are decoded leniently and reading goes on. Memory stays bounded whatever FFmpeg writes:
// of each line only its first kLongestKeptLine bytes are kept (a line longer than that is never
// progress output, and one with "=" anywhere is dropped), and each byte is looked at once.
class FfmpegStderrReader {
 public:
  explicit FfmpegStderrReader(std::function<void(double)> on_progress)
      : on_progress_(std::move(on_progress)) {}
  void feed(std::string_view bytes);
  // The last line without "\n" counts; the retained lines joined with "\n".
  std::string finish();

 private:
  void take(std::string_view piece);
  void end_line();
  std::function<void(double)> on_progress_;
  // The line being read: its first bytes, and what the dropped rest held.
  std::string line_;
  bool cut_ = false;
  bool cut_equals_ = false;
  bool cut_other_than_space_ = false;
  std::vector<std::string> retained_;
};

// "FFmpeg exited with exit code: 1", or "0x…" in eight hex digits when the code is negative as
// a signed 32-bit number.
std::string ffmpeg_exit_text(std::int64_t code);
// "FFmpeg was killed by signal 9".
std::string ffmpeg_signal_text(int signal);

struct FfmpegFinished {};
struct FfmpegCancelled {};
struct FfmpegFailed {
  std::string text;
};
using FfmpegOutcome = std::variant<FfmpegFinished, FfmpegCancelled, FfmpegFailed>;

struct FfmpegRun {
  std::filesystem::path program;
  std::vector<std::string> args;
  MediaJobCancel cancel;
  // Each chunk of standard output; without it the output is dropped.
  std::function<void(std::span<const std::uint8_t>)> on_stdout;
  // Called from the running thread only, oldest value first.
  std::function<void(double)> report;
  // Called just before the child starts.
  std::function<void()> on_start;
};

// Failures of the sinks throw after the tree was ended; the caller reports the phase as
// interrupted.
FfmpegOutcome run_ffmpeg(const FfmpegRun& run);

}  // namespace velmo::native_media
