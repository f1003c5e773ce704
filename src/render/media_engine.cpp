/*
 * Finds out what a given FFmpeg binary can encode by running it, and offers the result as a
 * record, as JSON or as a ranked encoder choice. A probe asks for the version and the encoder list
 * first, then test-encodes one frame with each listed candidate, a few at a time. Those runs go
 * through one bounded runner that limits both their duration and the output kept. Successful
 * probes are held per path in a process-wide cache that later calls consult before starting any
 * process.
 */
#include "render/media_engine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "core/never_destroyed.h"
#include "core/os.h"
#include "core/poisonable_mutex.h"
#include "core/process.h"
#include "core/text.h"

namespace velmo::render {

namespace fs = std::filesystem;

namespace {

// Applies to each stream separately, so one run can hold up to 1 MiB of stdout and another 1 MiB
// of stderr.
constexpr std::size_t kOutputCap = 1024 * 1024;
constexpr auto kPollInterval = std::chrono::milliseconds(30);
constexpr std::size_t kBatch = 4;

std::string read_capability_output(core::UniqueFd fd) {
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < kOutputCap) {
    // The request shrinks near the cap so that the text never exceeds it: with 1,040,000 bytes
    // held, 8,576 remain and the read asks for those instead of 16,384.
    const std::size_t want = std::min(sizeof buffer, kOutputCap - bytes.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file; a read error also ends the loop, and what arrived before it is still
    // returned.
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return core::utf8_lossy(bytes);
}

// Splits at Unicode white space; invalid bytes count as part of a word.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto b = static_cast<unsigned char>(line[i]);
    // The lead byte gives the length of a UTF-8 sequence, so a multi-byte space such as U+3000 (E3
    // 80 80) is tested as one piece. Stray continuation bytes count as length 1.
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the line is taken byte by byte, which keeps the index
    // within the line.
    if (i + len > line.size()) len = 1;
    const auto piece = line.substr(i, len);
    // A piece that trims away to nothing is white space; this leaves the definition of white space
    // to core::trim_white_space.
    const bool space = core::trim_white_space(piece).empty();
    if (space && start != std::string_view::npos) {
      words.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

std::string first_line(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// Pairs of path text and probe result, searched linearly. When the lock yields nothing, callers go
// on without the cache.
struct ProbeCache {
  core::PoisonableMutex<std::vector<std::pair<std::string, RenderCapabilities>>> entries;
};

ProbeCache& probe_cache() {
  static core::NeverDestroyed<ProbeCache> cache;  // probes may still run at exit
  return cache.get();
}

}  // namespace

// An error comes back only when the process cannot start, cannot be waited for or runs out of
// time. A run that ends with a non-zero exit code is still a BoundedOutput, with success false and
// its stderr kept for the caller.
std::expected<BoundedOutput, std::string> run_ffmpeg_bounded(const fs::path& ffmpeg,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds timeout) {
  core::SpawnOptions options;
  options.program = ffmpeg;
  options.args = args;
  options.env = core::current_environment();
  options.in = core::Stdio::null;
  auto child = core::spawn_process(options);
  if (!child) return std::unexpected("FFmpeg could not start: " + child.error());

  std::string out_text, err_text;
  // Both pipes are drained at the same time on their own threads: a child blocked on a full stderr
  // pipe would never finish while only stdout was being read. The threads write to locals of this
  // function, so they must be joined before it returns.
  std::thread out_reader([&out_text, fd = std::move(child->stdout_pipe)]() mutable {
    out_text = read_capability_output(std::move(fd));
  });
  std::thread err_reader([&err_text, fd = std::move(child->stderr_pipe)]() mutable {
    err_text = read_capability_output(std::move(fd));
  });

  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> failure;
  int status = 0;
  for (;;) {
    // Polling the exit before checking the clock means a child that has ended by this round counts
    // as ended, even if the timeout has just passed.
    auto ended = child->try_wait();
    if (!ended) {
      child->kill_tree();
      (void)child->wait();
      failure = "FFmpeg process failed: " + core::os_error_text(ended.error());
      break;
    }
    if (ended->has_value()) {
      status = **ended;
      break;
    }
    if (std::chrono::steady_clock::now() - start >= timeout) {
      child->kill_tree();
      (void)child->wait();
      failure = std::string(PROBE_TIMED_OUT);
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Whatever the child left running in its group would keep the pipes open.
  child->kill_group();
  out_reader.join();
  err_reader.join();
  if (failure) return std::unexpected(*failure);
  return BoundedOutput{std::move(out_text), std::move(err_text), core::exit_code_of(status) == 0};
}

// Builds a run that encodes a single generated black frame and discards the result through the
// null muxer, so it needs no input file and leaves none behind.
std::vector<std::string> test_encode_arguments(std::string_view id) {
  std::vector<std::string> args = {
      "-hide_banner", "-loglevel", "error", "-nostdin",
      "-f",           "lavfi",     "-i",    "color=c=black:s=1280x720:r=30",
      "-frames:v",    "1",         "-an",   "-c:v",
      std::string(id)};
  // The pixel format is matched to the encoder: 10-bit 4:2:2 for prores_ks, 4:2:0 for the others,
  // and none for gif, which is left to FFmpeg's own choice.
  if (id == "prores_ks") {
    args.insert(args.end(), {"-pix_fmt", "yuv422p10le"});
  } else if (id != "gif") {
    args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  }
  args.insert(args.end(), {"-f", "null", "-"});
  return args;
}

bool encoder_listed(std::string_view encoder_list, std::string_view id) {
  while (!encoder_list.empty()) {
    const auto end = encoder_list.find('\n');
    auto line = encoder_list.substr(0, end);
    encoder_list =
        end == std::string_view::npos ? std::string_view{} : encoder_list.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto words = words_of(line);
    // The encoder name is the second column, after the flags: " V....D libx264 ..." gives the
    // words "V....D" and "libx264". The whole word must match, so a longer name that merely starts
    // with the id is not taken for it.
    if (words.size() >= 2 && words[1] == id) return true;
  }
  return false;
}

EncoderCapability probe_ffmpeg_encoder(const fs::path& ffmpeg, std::string_view encoder_list,
                                       const EncoderDescriptor& candidate,
                                       const ProbeTimeouts& timeouts) {
  // Starts as neither listed nor usable, so the early return for an unlisted encoder needs to add
  // only its diagnostic.
  EncoderCapability cap{std::string(candidate.id),
                        std::string(candidate.label),
                        candidate.hardware,
                        false,
                        false,
                        std::nullopt};
  if (!encoder_listed(encoder_list, candidate.id)) {
    cap.diagnostic = "Not included in this FFmpeg build";
    return cap;
  }
  cap.listed = true;
  auto run = run_ffmpeg_bounded(ffmpeg, test_encode_arguments(candidate.id), timeouts.test_encode);
  if (!run) {
    cap.diagnostic = run.error();
  } else if (!run->success) {
    auto text = std::string(core::trim_white_space(run->stderr_text));
    // Trimmed a second time because cutting at 400 characters can leave white space at the new
    // end.
    text = std::string(core::trim_white_space(core::first_characters(text, 400)));
    cap.diagnostic = text.empty() ? "Encoder could not initialize" : text;
  }
  // Usable means that no step above left a diagnostic, which is why a failed run with empty stderr
  // must still be given a text.
  cap.usable = !cap.diagnostic.has_value();
  return cap;
}

// Only a completed probe is cached. A failed version or encoder query returns its error at once,
// and the next call for that path tries again.
RenderCapabilities probe_ffmpeg(const fs::path& ffmpeg, const ProbeTimeouts& timeouts) {
  const std::string key = ffmpeg.string();
  if (auto held = probe_cache().entries.lock()) {
    for (const auto& [path, caps] : **held) {
      if (path == key) return caps;
    }
  }
  auto failed = [](std::string message) {
    RenderCapabilities caps;
    caps.error = std::move(message);
    return caps;
  };
  auto version = run_ffmpeg_bounded(ffmpeg, {"-hide_banner", "-version"}, timeouts.version);
  if (!version) return failed(version.error());
  if (!version->success) return failed("FFmpeg version check failed");
  auto list = run_ffmpeg_bounded(ffmpeg, {"-hide_banner", "-encoders"}, timeouts.encoders);
  if (!list) return failed(list.error());
  if (!list->success) return failed("FFmpeg encoder enumeration failed");

  RenderCapabilities caps;
  // Works in groups of kBatch and waits for a whole group before the next starts: ten candidates
  // would run as 0-3, 4-7 and 8-9.
  for (std::size_t first = 0; first < ENCODER_CANDIDATES.size(); first += kBatch) {
    const std::size_t last = std::min(first + kBatch, ENCODER_CANDIDATES.size());
    // Each thread writes only its own slot, so no lock is needed and the encoders keep the
    // candidates' order whichever probe ends first.
    std::vector<std::optional<EncoderCapability>> results(last - first);
    std::vector<std::thread> threads;
    for (std::size_t i = first; i < last; ++i) {
      threads.emplace_back([&, i] {
        // An exception leaving a thread's function would end the whole process, so it is caught
        // here and the slot stays empty.
        try {
          results[i - first] =
              probe_ffmpeg_encoder(ffmpeg, list->stdout_text, ENCODER_CANDIDATES[i], timeouts);
        } catch (...) {
          // A probe that failed adds nothing; the others stand.
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& r : results) {
      if (r) caps.encoders.push_back(std::move(*r));
    }
  }
  const auto line = first_line(version->stdout_text);
  caps.version = line.empty() ? "FFmpeg" : line;
  caps.available = true;
  if (auto held = probe_cache().entries.lock()) (*held)->emplace_back(key, caps);
  return caps;
}

// Every key is present in the output; an unset version, diagnostic or error becomes null instead
// of being left out.
core::Json render_capabilities_to_json(const RenderCapabilities& caps) {
  auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? core::Json(*t) : core::Json(nullptr);
  };
  core::Json encoders = core::Json::array();
  for (const auto& e : caps.encoders) {
    core::Json row = core::Json::object();
    row["id"] = e.id;
    row["label"] = e.label;
    row["hardware"] = e.hardware;
    row["listed"] = e.listed;
    row["usable"] = e.usable;
    row["diagnostic"] = text_or_null(e.diagnostic);
    encoders.push_back(std::move(row));
  }
  core::Json out = core::Json::object();
  out["available"] = caps.available;
  out["version"] = text_or_null(caps.version);
  out["encoders"] = std::move(encoders);
  out["error"] = text_or_null(caps.error);
  return out;
}

// The proxy table holds these four ahead of libx264 at index 4.
static_assert(std::ranges::count_if(ENCODER_CANDIDATES, [](const EncoderDescriptor& c) {
                return c.hardware && c.family == CodecFamily::H264;
              }) == 4);

// Returns proxy table indices in order of preference. If just the second and fourth hardware
// candidates are usable, the result is {1, 3, 4}.
std::vector<std::size_t> pick_hardware_h264_encoder(const fs::path& ffmpeg,
                                                    const ProbeTimeouts& timeouts) {
  const auto caps = probe_ffmpeg(ffmpeg, timeouts);
  std::vector<std::size_t> out;
  // The proxy table lists the hardware H.264 encoders in the candidates' order.
  std::size_t index = 0;
  for (const auto& c : ENCODER_CANDIDATES) {
    if (!c.hardware || c.family != CodecFamily::H264) continue;
    for (const auto& e : caps.encoders) {
      if (e.id == c.id && e.usable) {
        out.push_back(index);
        break;
      }
    }
    // Advances for unusable encoders too, because the index names a table position and not a place
    // among the usable ones.
    ++index;
  }
  // Added without a check and always last, so the list is never empty; a failed probe, which has
  // no encoders, gives {4}.
  out.push_back(4);
  return out;
}

}  // namespace velmo::render
