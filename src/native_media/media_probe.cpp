/*
 * Runs ffprobe on a source and reduces its JSON answer to the presence of video and audio, the
 * upright picture size and a duration. The child's output is collected up to fixed limits and
 * parsed only after it exits with code 0. Malformed members count as absent, so the parsing fails
 * only for text that is not JSON or an answer without a usable stream. Failures come back as text,
 * except a failed read of the child's output, which is thrown.
 */
#include "native_media/media_probe.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/child_runner.h"
#include "core/json.h"
#include "core/os.h"
#include "core/text.h"

namespace velmo::native_media {

namespace {

using core::Json;

constexpr std::size_t kLongestProbeError = 300;
// Far above any real description; a longer one is cut and so is not JSON.
constexpr std::size_t kLongestProbeOutput = 1 << 20;
// Room for the 300 characters of the error text after some leading white space.
constexpr std::size_t kLongestProbeStderr = 8192;

// The members of ffprobe's answer read here. A record that gives one of its keys twice is as
// unusable as a malformed member: it is passed over, and never fails the probe by itself.
constexpr core::RecordKeys<2> kTopKeys = {"streams", "format"};
// The members come back in the order of these keys, so a change here must be matched in the
// structured binding that unpacks them.
constexpr core::RecordKeys<6> kStreamKeys = {"codec_type", "width",          "height",
                                             "duration",   "side_data_list", "disposition"};
constexpr core::RecordKeys<1> kFormatKeys = {"duration"};
constexpr core::RecordKeys<1> kSideDataKeys = {"rotation"};
constexpr core::RecordKeys<1> kDispositionKeys = {"attached_pic"};

// A number, or a string holding a decimal number between white space.
std::optional<double> numeric_member(const Json* member) {
  if (member == nullptr) return std::nullopt;
  if (member->is_number()) return member->get<double>();
  if (!member->is_string()) return std::nullopt;
  const std::string_view text = core::trim_white_space(member->get_ref<const std::string&>());
  double value = 0;
  // The whole text must be the number: "12.5" gives 12.5, while "12.5s" and "N/A" give nothing.
  // from_chars also accepts "inf" and "nan", so callers have to handle those values.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The one member of a record of one key, when the record is usable.
const Json* only_member(const Json* record, const core::RecordKeys<1>& keys) {
  // Null goes in and comes out, which lets callers chain this with numeric_member without checking
  // each step.
  if (record == nullptr) return nullptr;
  auto members = core::read_record(*record, keys);
  if (!members) return nullptr;
  const auto [member] = *members;
  return member;
}

// Converting a double outside the target's range is undefined, so the ends are handled before the
// cast. Missing, NaN and negative values give 0, and 1079.9 gives 1079.
std::uint32_t saturate_u32(std::optional<double> value) {
  if (!value || std::isnan(*value) || *value <= 0) return 0;
  if (*value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(*value);
}

std::int64_t saturate_i64(double value) {
  if (std::isnan(value)) return 0;
  // The literal is 2^63, the first double too large for the type; its largest value, 2^63 - 1, has
  // no exact double.
  if (value >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

void take_longer(double& best, const Json* duration) {
  const double d = numeric_member(duration).value_or(0);
  if (!std::isnan(d) && d > best) best = d;
}

// A picture attached to an audio file is listed as a video stream; without this test a song with a
// cover would count as video. A missing flag means a real video stream.
bool is_cover_art(const Json* disposition) {
  return numeric_member(only_member(disposition, kDispositionKeys)).value_or(0) != 0;
}

}  // namespace

// Asks only for the members read below. With "-v error" the error stream holds just error
// messages, which run_ffprobe quotes when the run fails. The whitelist limits which container
// formats may be opened.
std::vector<std::string> ffprobe_arguments(const std::filesystem::path& source) {
  return {"-v",
          "error",
          "-print_format",
          "json",
          "-show_entries",
          "format=duration:stream=codec_type,width,height,duration:stream_side_data=rotation:"
          "stream_disposition=attached_pic",
          "-format_whitelist",
          std::string(MEDIA_FORMAT_WHITELIST),
          "-i",
          source.string()};
}

std::expected<ProbeResult, std::string> read_probe_output(std::string_view stdout_bytes) {
  // Invalid UTF-8 is replaced first, so a stray byte does not spoil the whole answer. Repeated
  // keys are kept by the parser so that read_record can reject just the record holding them.
  auto parsed = core::parse_json_strict(core::utf8_lossy(stdout_bytes), core::DuplicateKeys::keep);
  if (!parsed) return std::unexpected(std::string("ffprobe output is not JSON"));
  const auto top = core::read_record(*parsed, kTopKeys);
  // An unusable top record becomes one with no members and ends as "no audio or video stream"
  // below.
  const auto [streams, format] = top.value_or(core::RecordMembers<2>{});
  ProbeResult result;
  double best = 0;
  if (streams != nullptr && streams->is_array()) {
    for (const Json& stream : *streams) {
      auto members = core::read_record(stream, kStreamKeys);
      if (!members) continue;
      const auto [type, width, height, duration, side_data, disposition] = *members;
      if (type == nullptr || !type->is_string()) continue;
      const std::string& codec_type = type->get_ref<const std::string&>();
      if (codec_type == "video" && !is_cover_art(disposition)) {
        // The first real video stream decides the size; later ones are passed over, their
        // durations included.
        if (result.has_video) continue;
        result.width = saturate_u32(numeric_member(width));
        result.height = saturate_u32(numeric_member(height));
        if (side_data != nullptr && side_data->is_array()) {
          for (const Json& item : *side_data) {
            const auto rotation = numeric_member(only_member(&item, kSideDataKeys));
            if (!rotation) continue;
            // Quarter turns swap the sides: -90 and 270 both leave 90, so 1920x1080 becomes
            // 1080x1920, while 180 leaves 0. The absolute value is needed because % keeps the sign
            // of a negative number.
            if (saturate_i64(std::fabs(*rotation)) % 180 == 90) {
              std::swap(result.width, result.height);
              // Without this, a second rotation entry would swap the sides back.
              break;
            }
          }
        }
        take_longer(best, duration);
        result.has_video = true;
      } else if (codec_type == "audio") {
        take_longer(best, duration);
        result.has_audio = true;
      }
    }
  }
  if (!result.has_video && !result.has_audio) {
    return std::unexpected(std::string("no audio or video stream"));
  }
  const std::optional<double> format_duration = numeric_member(only_member(format, kFormatKeys));
  // The container's duration wins when it is finite and positive. Otherwise the longest stream
  // counts: with "N/A" and streams of 10.0 and 10.4 s the result is 10.4, and with no duration at
  // all it is 0.
  result.duration = format_duration && std::isfinite(*format_duration) && *format_duration > 0
                        ? *format_duration
                        : best;
  return result;
}

std::expected<ProbeResult, std::string> run_ffprobe(const std::filesystem::path& ffprobe,
                                                    const std::filesystem::path& source) {
  core::ChildRun run;
  run.spawn.program = ffprobe;
  run.spawn.args = ffprobe_arguments(source);
  run.spawn.env = core::current_environment();
  run.spawn.low_priority = true;
  std::string out, err;
  run.out = core::append_to(out, kLongestProbeOutput);
  run.err = core::append_to(err, kLongestProbeStderr);
  const auto ran = core::run_child(run);
  if (const auto* failed = std::get_if<core::ChildNotStarted>(&ran.outcome)) {
    return std::unexpected("ffprobe could not start: " + failed->error);
  }
  // Checked before the exit code, since a child can exit with 0 although part of its output was
  // not read. The job step's catch turns this into "probe interrupted".
  if (ran.read_error) {
    throw std::runtime_error("reading ffprobe failed: " + core::os_error_text(*ran.read_error));
  }
  if (const auto* lost = std::get_if<core::ChildLost>(&ran.outcome)) {
    return std::unexpected("ffprobe could not start: " + core::os_error_text(lost->error));
  }
  const auto* exited = std::get_if<core::ChildExited>(&ran.outcome);
  // An outcome other than a normal exit counts as a failure too, with whatever the child wrote to
  // its error stream.
  if (exited == nullptr || exited->code != 0) {
    const std::string text = core::utf8_lossy(err);
    return std::unexpected("ffprobe failed: " + core::first_characters(core::trim_white_space(text),
                                                                       kLongestProbeError));
  }
  return read_probe_output(out);
}

}  // namespace velmo::native_media
