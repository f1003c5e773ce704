#include "native_media/ffmpeg.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <mutex>
#include <thread>

#include "core/os.h"
#include "core/process.h"
#include "core/text.h"
#include "native_media/media_probe.h"

namespace velmo::native_media {

namespace {

constexpr std::size_t kPipeBuffer = 65536;

// Progress values from the standard-error reader to the running thread.
class ProgressChannel {
 public:
  void send(double value) {
    std::lock_guard lock(mutex_);
    values_.push_back(value);
  }
  std::deque<double> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(values_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<double> values_;
};

}  // namespace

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
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || value.front() == '+') return std::nullopt;
  std::int64_t micros = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), micros);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (micros < 0) return std::nullopt;
  return static_cast<double>(micros) / 1'000'000.0;
}

void FfmpegStderrReader::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl = pending_.find('\n'); nl != std::string::npos;
       nl = pending_.find('\n', start)) {
    std::string_view raw(pending_.data() + start, nl - start);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    line(raw);
    start = nl + 1;
  }
  pending_.erase(0, start);
}

std::string FfmpegStderrReader::finish() {
  if (!pending_.empty()) {
    std::string_view raw(pending_);
    if (raw.back() == '\r') raw.remove_suffix(1);
    line(raw);
    pending_.clear();
  }
  std::string text;
  for (const auto& kept : retained_) {
    if (!text.empty()) text += '\n';
    text += kept;
  }
  return text;
}

void FfmpegStderrReader::line(std::string_view raw) {
  const std::string text = core::utf8_lossy(raw);
  if (auto seconds = parse_progress_line(text)) {
    if (on_progress_) on_progress_(*seconds);
    return;
  }
  if (text.find('=') != std::string::npos) return;
  if (core::trim_white_space(text).empty()) return;
  retained_.push_back(text);
  if (retained_.size() > kRetainedDiagnosticLines) retained_.erase(retained_.begin());
}

void read_pipe_chunks(core::UniqueFd pipe,
                      const std::function<void(std::span<const std::uint8_t>)>& on_chunk) {
  std::vector<std::uint8_t> buffer(kPipeBuffer);
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    on_chunk(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
}

std::string read_ffmpeg_progress(core::UniqueFd pipe, std::function<void(double)> on_progress) {
  FfmpegStderrReader reader(std::move(on_progress));
  read_pipe_chunks(std::move(pipe), [&reader](std::span<const std::uint8_t> chunk) {
    reader.feed(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
  });
  return reader.finish();
}

void drain_pipe(core::UniqueFd pipe) {
  read_pipe_chunks(std::move(pipe), [](std::span<const std::uint8_t>) {});
}

std::string ffmpeg_exit_text(std::int64_t code) {
  const auto as_signed = static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
  std::string text = "FFmpeg exited with exit code: ";
  if (as_signed >= 0) return text + std::to_string(as_signed);
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto bits = static_cast<std::uint32_t>(as_signed);
  text += "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(bits >> shift) & 0xf];
  return text;
}

FfmpegOutcome run_ffmpeg(const FfmpegRun& run) {
  if (run.on_start) run.on_start();
  core::SpawnOptions options;
  options.program = run.program;
  options.args = run.args;
  options.env = core::current_environment();
  options.in = core::Stdio::null;
  options.low_priority = true;
  auto child = core::spawn_process(options);
  if (!child) return FfmpegFailed{"FFmpeg could not start: " + child.error()};

  // Outlives the standard-error thread, which is joined on every way out.
  ProgressChannel channel;
  std::jthread out_thread(run.stdout_reader, std::move(child->stdout_pipe));
  std::string diagnostic;
  std::jthread err_thread([&diagnostic, &channel, pipe = std::move(child->stderr_pipe)]() mutable {
    try {
      diagnostic = read_ffmpeg_progress(std::move(pipe), [&channel](double v) { channel.send(v); });
    } catch (...) {
      diagnostic.clear();
    }
  });
  const auto report_waiting = [&] {
    for (double value : channel.take()) run.report(value);
  };

  for (;;) {
    report_waiting();
    if (run.cancel && run.cancel->load()) {
      child->kill_tree();
      (void)child->wait();
      out_thread.join();
      err_thread.join();
      return FfmpegCancelled{};
    }
    auto state = child->try_wait();
    if (!state) {
      child->kill_tree();
      // The readers end when the pipes close.
      out_thread.detach();
      err_thread.join();
      return FfmpegFailed{"FFmpeg process failed: " + core::os_error_text(state.error())};
    }
    if (!*state) {
      std::this_thread::sleep_for(kFfmpegPoll);
      continue;
    }
    out_thread.join();
    err_thread.join();
    report_waiting();
    const int code = core::exit_code_of(**state);
    if (code == 0) return FfmpegFinished{};
    if (!diagnostic.empty()) {
      return FfmpegFailed{core::first_characters(diagnostic, kLongestFfmpegError)};
    }
    return FfmpegFailed{ffmpeg_exit_text(code)};
  }
}

}  // namespace velmo::native_media
