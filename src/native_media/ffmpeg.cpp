/*
 * Runs FFmpeg as a child process and sorts its end into finished, cancelled or failed. run_ffmpeg
 * fills a ChildRun, passes standard output to the caller's sink and feeds standard error to an
 * FfmpegStderrReader. The reader cuts the stream into lines, reports progress through
 * parse_progress_line and keeps the last other lines as the diagnostic. That diagnostic is read
 * only after the child has ended, and it takes the place of the plain exit or signal text when it
 * is not empty.
 */
#include "native_media/ffmpeg.h"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>

#include "core/child_runner.h"
#include "core/os.h"
#include "core/text.h"
#include "native_media/media_probe.h"

namespace velmo::native_media {

// Progress shares standard error with the messages (pipe:2), which is why FfmpegStderrReader has
// to tell them apart. The whitelist stands before "-i" because FFmpeg applies an option to the
// input that follows it. Callers add their output arguments after these.
std::vector<std::string> ffmpeg_input_arguments(const std::filesystem::path& source) {
  return {"-hide_banner",
          "-nostdin",
          "-y",
          "-loglevel",
          "error",
          "-progress",
          "pipe:2",
          "-nostats",
          "-format_whitelist",
          std::string(MEDIA_FORMAT_WHITELIST),
          "-i",
          source.string()};
}

std::optional<double> parse_progress_line(std::string_view line) {
  line = core::trim_white_space(line);
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = line.substr(0, eq);
  if (key != "out_time_us" && key != "out_time_ms") return std::nullopt;
  std::string_view value = core::trim_white_space(line.substr(eq + 1));
  // std::from_chars takes no leading plus, so one is removed: "out_time_us=+1500000" gives 1.5,
  // while "++5" gives none.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || value.front() == '+') return std::nullopt;
  std::int64_t micros = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), micros);
  // The number must fill the whole value, so "N/A" or "12x" gives none instead of a partial
  // reading.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (micros < 0) return std::nullopt;
  return static_cast<double>(micros) / 1'000'000.0;
}

void FfmpegStderrReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    // Chunks may end anywhere in a line. Without a "\n" the whole rest is taken and waits in line_
    // for the next feed.
    take(bytes.substr(0, lf));
    if (lf == std::string_view::npos) return;
    end_line();
    bytes.remove_prefix(lf + 1);
  }
}

void FfmpegStderrReader::take(std::string_view piece) {
  // With 1,590 bytes held, room is 10: a piece of 25 adds 10 bytes, and the other 15 only set the
  // flags.
  const std::size_t room = kLongestKeptLine - std::min(kLongestKeptLine, line_.size());
  line_.append(piece.substr(0, room));
  if (piece.size() <= room) return;
  const std::string_view rest = piece.substr(room);
  cut_ = true;
  cut_equals_ = cut_equals_ || rest.find('=') != std::string_view::npos;
  cut_other_than_space_ =
      cut_other_than_space_ || rest.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos;
}

std::string FfmpegStderrReader::finish() {
  if (!line_.empty() || cut_) end_line();
  std::string text;
  for (const auto& kept : retained_) {
    if (!text.empty()) text += '\n';
    text += kept;
  }
  return text;
}

void FfmpegStderrReader::end_line() {
  std::string_view raw(line_);
  // In a cut line the last kept byte is not the end of the line, so a "\r" there is not a line
  // ending and stays.
  if (!cut_ && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  const std::string text = core::utf8_lossy(raw);
  // The exchanges reset the flags for the next line. Each stands on the left of its || or &&, so
  // it runs whatever the other side would give.
  const bool cut = std::exchange(cut_, false);
  const bool has_equals = std::exchange(cut_equals_, false) || text.find('=') != std::string::npos;
  const bool blank =
      !std::exchange(cut_other_than_space_, false) && core::trim_white_space(text).empty();
  line_.clear();
  if (!cut) {
    if (auto seconds = parse_progress_line(text)) {
      if (on_progress_) on_progress_(*seconds);
      return;
    }
  }
  if (has_equals || blank) return;
  retained_.push_back(text);
  if (retained_.size() > kRetainedDiagnosticLines) retained_.erase(retained_.begin());
}

std::string ffmpeg_exit_text(std::int64_t code) {
  // The code is read as 32 bits: 4294967274 becomes -22 and is written as 0xffffffea, while 1
  // stays "1".
  const auto as_signed = static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
  std::string text = "FFmpeg exited with exit code: ";
  if (as_signed >= 0) return text + std::to_string(as_signed);
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto bits = static_cast<std::uint32_t>(as_signed);
  text += "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(bits >> shift) & 0xf];
  return text;
}

std::string ffmpeg_signal_text(int signal) {
  return "FFmpeg was killed by signal " + std::to_string(signal);
}

FfmpegOutcome run_ffmpeg(const FfmpegRun& run) {
  if (run.on_start) run.on_start();
  core::ChildRun child;
  child.spawn.program = run.program;
  child.spawn.args = run.args;
  child.spawn.env = core::current_environment();
  child.spawn.low_priority = true;
  child.poll = kFfmpegPoll;
  if (run.cancel) child.cancel = run.cancel->token();
  if (run.on_stdout) {
    child.out.take = [&run](std::string_view chunk) {
      run.on_stdout(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
      return core::SinkReply::more;
    };
  }
  FfmpegStderrReader diagnostics(run.report);
  child.err.take = [&diagnostics](std::string_view chunk) {
    diagnostics.feed(chunk);
    return core::SinkReply::more;
  };

  const core::ChildRunResult ran = core::run_child(child);
  // Only now is the last line complete, since FFmpeg may end without a final "\n"; finish adds it
  // before the outcome is chosen.
  const std::string diagnostic = diagnostics.finish();
  const auto failed = [&](std::string text) -> FfmpegOutcome {
    if (!diagnostic.empty())
      return FfmpegFailed{core::first_characters(diagnostic, kLongestFfmpegError)};
    return FfmpegFailed{std::move(text)};
  };
  return std::visit(
      [&](const auto& end) -> FfmpegOutcome {
        using End = std::decay_t<decltype(end)>;
        if constexpr (std::is_same_v<End, core::ChildExited>) {
          if (end.code == 0) return FfmpegFinished{};
          return failed(ffmpeg_exit_text(end.code));
        } else if constexpr (std::is_same_v<End, core::ChildSignalled>) {
          return failed(ffmpeg_signal_text(end.signal));
        } else if constexpr (std::is_same_v<End, core::ChildNotStarted>) {
          return FfmpegFailed{"FFmpeg could not start: " + end.error};
        } else if constexpr (std::is_same_v<End, core::ChildLost>) {
          return FfmpegFailed{"FFmpeg process failed: " + core::os_error_text(end.error)};
        } else {
          return FfmpegCancelled{};  // cancelled; no deadline is set
        }
      },
      ran.outcome);
}

}  // namespace velmo::native_media
