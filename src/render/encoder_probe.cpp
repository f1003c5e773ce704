/*
 * Finds out which encoders an FFmpeg executable can really use by running it as a time-limited
 * child process and reading what it prints. A probe asks for the version, then the encoder list,
 * then runs a test encode for each candidate on that list, in small parallel batches. The finished
 * record goes into a process-wide cache keyed by path; a failed version or list run ends the probe
 * early and is not cached, so a later call tries again. The proxy choice is derived from the same
 * record.
 */
#include "render/encoder_probe.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/child_runner.h"
#include "core/never_destroyed.h"
#include "core/os.h"
#include "core/poisonable_mutex.h"
#include "core/runtime.h"
#include "core/text.h"
#include "render/render_runtime.h"

namespace velmo::render {

namespace fs = std::filesystem;

namespace {

// The first 1 MiB of each stream is kept.
constexpr std::size_t kOutputCap = 1024 * 1024;
constexpr auto kPollInterval = std::chrono::milliseconds(30);
// The 17 candidates run as four batches of four and a last one of one, so a single probe has at
// most four test encodes going at once.
constexpr std::size_t kBatch = 4;

// Splits at Unicode white space; invalid bytes count as part of a word.
std::vector<std::string_view> words_of(std::string_view line) {
  // The views point into the caller's text and are valid only as long as it is.
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto b = static_cast<unsigned char>(line[i]);
    // The lead byte gives the length of the UTF-8 character: 0xE2 starts three bytes. A stray
    // continuation byte (0x80 to 0xBF) counts as one.
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A character cut off by the end of the line is taken byte by byte, so the scan never passes
    // the end.
    if (i + len > line.size()) len = 1;
    const auto piece = line.substr(i, len);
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
  // Without a newline, find gives npos and substr keeps the whole text.
  auto line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// Searched from the front, so if two concurrent probes add the same path, the earlier row answers.
struct ProbeCache {
  core::PoisonableMutex<std::vector<std::pair<std::string, RenderCapabilities>>> entries;
};

ProbeCache& probe_cache() {
  static core::NeverDestroyed<ProbeCache> cache;  // probes may still run at exit
  return cache.get();
}

}  // namespace

std::expected<BoundedOutput, std::string> run_ffmpeg_bounded(const fs::path& ffmpeg,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds timeout) {
  core::ChildRun run;
  run.spawn.program = ffmpeg;
  run.spawn.args = args;
  run.spawn.env = core::current_environment();
  // The deadline is fixed before the child starts, so start-up time counts against it.
  run.deadline = std::chrono::steady_clock::now() + timeout;
  run.poll = kPollInterval;
  std::string out_bytes, err_bytes;
  run.out = core::append_to(out_bytes, kOutputCap);
  run.err = core::append_to(err_bytes, kOutputCap);
  const auto ran = core::run_child(run);
  if (const auto* failed = std::get_if<core::ChildNotStarted>(&ran.outcome)) {
    return std::unexpected("FFmpeg could not start: " + failed->error);
  }
  if (const auto* lost = std::get_if<core::ChildLost>(&ran.outcome)) {
    return std::unexpected("FFmpeg process failed: " + core::os_error_text(lost->error));
  }
  if (std::holds_alternative<core::ChildTimedOut>(ran.outcome)) {
    return std::unexpected(std::string(PROBE_TIMED_OUT));
  }
  // A non-zero exit is still a value, with success false; callers check both the expected and the
  // flag, and can read stderr in that case.
  const auto* exited = std::get_if<core::ChildExited>(&ran.outcome);
  return BoundedOutput{core::utf8_lossy(out_bytes), core::utf8_lossy(err_bytes),
                       exited != nullptr && exited->code == 0};
}

std::vector<std::string> test_encode_arguments(std::string_view id) {
  // Order matters, as FFmpeg applies options to the next file named: the first -f belongs to the
  // generated black input, the later ones to the output.
  std::vector<std::string> args = {
      "-hide_banner", "-loglevel", "error", "-nostdin",
      "-f",           "lavfi",     "-i",    "color=c=black:s=1280x720:r=30",
      "-frames:v",    "1",         "-an",   "-c:v",
      std::string(id)};
  // ProRes needs a 4:2:2 or 4:4:4 format, and the GIF encoder takes no YUV input, so it gets no
  // -pix_fmt at all.
  if (id == "prores_ks") {
    args.insert(args.end(), {"-pix_fmt", "yuv422p10le"});
  } else if (id != "gif") {
    args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  }
  // The null muxer discards the result, so the test leaves no file behind.
  args.insert(args.end(), {"-f", "null", "-"});
  return args;
}

bool encoder_listed(std::string_view encoder_list, std::string_view id) {
  while (!encoder_list.empty()) {
    const auto end = encoder_list.find('\n');
    auto line = encoder_list.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0 and the loop would never end.
    encoder_list =
        end == std::string_view::npos ? std::string_view{} : encoder_list.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto words = words_of(line);
    // FFmpeg prints flags first and the name second, as in "V....D libx264". The whole word is
    // compared, so libx264rgb does not count as libx264.
    if (words.size() >= 2 && words[1] == id) return true;
  }
  return false;
}

EncoderCapability probe_ffmpeg_encoder(const fs::path& ffmpeg, std::string_view encoder_list,
                                       const EncoderDescriptor& candidate,
                                       const ProbeTimeouts& timeouts) {
  EncoderCapability cap{std::string(candidate.id),
                        std::string(candidate.label),
                        candidate.hardware,
                        false,
                        false,
                        std::nullopt};
  // An encoder missing from the list is reported without starting a process.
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
    // Trimmed before the cut so leading blanks do not use up the 400 characters, and again because
    // the cut may end on a blank.
    text = std::string(core::trim_white_space(core::first_characters(text, 400)));
    cap.diagnostic = text.empty() ? "Encoder could not initialize" : text;
  }
  // Usable means no diagnostic, so every failing branch above must set one, even when stderr was
  // empty.
  cap.usable = !cap.diagnostic.has_value();
  return cap;
}

RenderCapabilities probe_ffmpeg(const fs::path& ffmpeg, const ProbeTimeouts& timeouts) {
  const std::string key = ffmpeg.string();
  // The lock is held only for the lookup, not during the runs. The time-outs are not part of the
  // key: a cached record answers whatever limits the caller passes.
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
  for (std::size_t first = 0; first < ENCODER_CANDIDATES.size(); first += kBatch) {
    const std::size_t last = std::min(first + kBatch, ENCODER_CANDIDATES.size());
    // One slot per candidate: each thread writes only its own, so no lock is needed and table
    // order survives.
    std::vector<std::optional<EncoderCapability>> results(last - first);
    auto probe_one = [&](std::size_t i) {
      // An exception leaving a thread's function would terminate the process.
      try {
        results[i - first] =
            probe_ffmpeg_encoder(ffmpeg, list->stdout_text, ENCODER_CANDIDATES[i], timeouts);
      } catch (...) {
        // A probe that failed adds nothing; the others stand.
      }
    };
    {
      // Leaving this scope joins the threads, so all slots are final before they are read below.
      std::vector<std::jthread> threads;
      for (std::size_t i = first; i < last; ++i) {
        try {
          threads.emplace_back(probe_one, i);
        } catch (const std::system_error&) {
          probe_one(i);  // no thread to be had: this one runs here
        }
      }
    }
    for (auto& r : results) {
      if (r) caps.encoders.push_back(std::move(*r));
    }
  }
  const auto line = first_line(version->stdout_text);
  caps.version = line.empty() ? "FFmpeg" : line;
  caps.available = true;
  // Only a complete probe gets here. An encoder whose test timed out is stored as unusable along
  // with the rest.
  if (auto held = probe_cache().entries.lock()) (*held)->emplace_back(key, caps);
  return caps;
}

core::Json render_capabilities_to_json(const RenderCapabilities& caps) {
  // Unset texts become null, so every key is present in the output.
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

std::vector<std::size_t> pick_hardware_h264_encoder(const fs::path& ffmpeg,
                                                    const ProbeTimeouts& timeouts) {
  const auto caps = probe_ffmpeg(ffmpeg, timeouts);
  std::vector<std::size_t> out;
  // The proxy table lists the hardware H.264 encoders in the candidates' order.
  std::size_t index = 0;
  for (const auto& c : ENCODER_CANDIDATES) {
    // Only hardware H.264 rows advance the index: h264_nvenc is at position 1 of the candidates
    // but gets index 0.
    if (!c.hardware || c.family != CodecFamily::H264) continue;
    for (const auto& e : caps.encoders) {
      if (e.id == c.id && e.usable) {
        out.push_back(index);
        break;
      }
    }
    // Unusable encoders count too. With only h264_qsv and h264_amf usable the result is 1, 2, 4;
    // after a failed probe it is just 4.
    ++index;
  }
  out.push_back(4);
  return out;
}

RenderCapabilities probe_runtime_ffmpeg(core::Runtime& runtime) {
  const auto unavailable = [](std::string error) {
    RenderCapabilities caps;
    caps.error = std::move(error);
    return caps;
  };
  auto folder = render_runtime_dir();
  if (!folder) return unavailable(std::move(folder.error()));
  try {
    const auto ffmpeg = *folder / RUNTIME_FFMPEG;
    return runtime.run_blocking([&] { return probe_ffmpeg(ffmpeg); });
  } catch (const std::exception& e) {
    return unavailable(std::string("The capability probe failed: ") + e.what());
  }
}

}  // namespace velmo::render
