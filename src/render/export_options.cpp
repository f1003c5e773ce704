/*
 * Turns the export options from JSON into a typed record and checks that record against the chosen
 * encoder. Parsing comes first and looks only at shape, keys and value types; the object form and
 * the positional array form both end up as eight member pointers in one fixed order, read by a
 * single function. Validation then looks up the encoder's format and applies ranges and
 * combinations, stopping at the first failure. The frame limit and the exported frame count share
 * one rescaling function, so they agree on the numbers.
 */
#include "render/export_options.h"

#include "ipc/json_reader.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string_view>

namespace velmo::render {

namespace {

using core::Json;
using Result = std::expected<void, std::string>;

// In the order of the array form.
constexpr core::RecordKeys<8> kFields = {"width",       "height",       "fps",
                                         "rateControl", "speed",        "audioBitrateKbps",
                                         "pixelFormat", "proresProfile"};

using ipc::invalid_type;
using ipc::read_u32;

// An absent member and null both leave the field unset.
Result set_u32(std::optional<std::uint32_t>& field, const Json* v) {
  if (v == nullptr || v->is_null()) return {};
  auto n = read_u32(*v);
  if (!n) return std::unexpected(n.error());
  field = *n;
  return {};
}

// Any string is accepted here; validate_export_options decides which words are allowed.
Result set_text(std::optional<std::string>& field, const Json* v) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
  field = v->get<std::string>();
  return {};
}

Result set_rate_control(std::optional<RateControl>& field, const Json* v) {
  // Null needs no test here, since parse_rate_control turns it into an empty optional.
  if (v == nullptr) return {};
  auto rc = parse_rate_control(*v);
  if (!rc) return std::unexpected(rc.error());
  field = *rc;
  return {};
}

std::expected<std::optional<ExportOptions>, std::string> read_options(
    const core::RecordMembers<8>& members) {
  // The names are bound by position and must stay in the order of kFields; a swap between two
  // fields of the same type would still compile.
  const auto [width, height, fps, rate_control, speed, audio_bitrate_kbps, pixel_format,
              prores_profile] = members;
  ExportOptions o;
  // All eight setters run while the list is built, and the loop then reports the first error in
  // field order: with both width and fps malformed, the message is about width.
  for (const Result& r :
       {set_u32(o.width, width), set_u32(o.height, height), set_u32(o.fps, fps),
        set_rate_control(o.rate_control, rate_control), set_text(o.speed, speed),
        set_u32(o.audio_bitrate_kbps, audio_bitrate_kbps), set_text(o.pixel_format, pixel_format),
        set_text(o.prores_profile, prores_profile)}) {
    if (!r) return std::unexpected(r.error());
  }
  return std::optional<ExportOptions>(std::move(o));
}

std::string one_of(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += words[i];
    out += '`';
  }
  return out;
}

}  // namespace

// Takes two forms: ["crf", 23] and {"mode": "crf", "value": 23} give the same result.
std::expected<std::optional<RateControl>, std::string> parse_rate_control(const Json& value) {
  if (value.is_null()) return std::optional<RateControl>{};
  if (value.is_array()) {
    if (value.size() != 2) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected internally tagged enum RateControl");
    }
    if (!value[0].is_string()) return std::unexpected(invalid_type(value[0], "variant identifier"));
    const auto& mode = value[0].get_ref<const std::string&>();
    // The number is read before the mode is compared, so when both are wrong the message is about
    // the number.
    auto n = read_u32(value[1]);
    if (!n) return std::unexpected(n.error());
    if (mode == "crf") return std::optional<RateControl>(RateControlCrf{*n});
    if (mode == "bitrate") return std::optional<RateControl>(RateControlBitrate{*n});
    return std::unexpected("unknown variant `" + mode + "`, expected `crf` or `bitrate`");
  }
  if (!value.is_object()) {
    return std::unexpected(invalid_type(value, "internally tagged enum RateControl"));
  }
  // The mode is looked up before the other members because it decides which key may hold the
  // number; the order of keys in the object does not matter.
  auto mode_it = value.find("mode");
  if (mode_it == value.end()) return std::unexpected(std::string("missing field `mode`"));
  if (!mode_it->is_string()) return std::unexpected(invalid_type(*mode_it, "variant identifier"));
  const auto& mode = mode_it->get_ref<const std::string&>();
  if (mode != "crf" && mode != "bitrate") {
    return std::unexpected("unknown variant `" + mode + "`, expected `crf` or `bitrate`");
  }
  const bool crf = mode == "crf";
  const std::string_view number_key = crf ? "value" : "kbps";
  const std::string_view variant =
      crf ? "struct variant RateControl::Crf" : "struct variant RateControl::Bitrate";
  std::optional<std::uint32_t> number;
  for (const auto& [key, member] : value.items()) {
    if (key == "mode") continue;
    // The other variant's key is refused as well: mode "crf" with a kbps member fails on `kbps`.
    if (key != number_key) {
      return std::unexpected("unknown field `" + key + "`, expected `" + std::string(number_key) +
                             "` in " + std::string(variant));
    }
    auto n = read_u32(member);
    if (!n) return std::unexpected(n.error());
    number = *n;
  }
  if (!number) {
    return std::unexpected("missing field `" + std::string(number_key) + "` in " +
                           std::string(variant));
  }
  if (crf) return std::optional<RateControl>(RateControlCrf{*number});
  return std::optional<RateControl>(RateControlBitrate{*number});
}

std::expected<std::optional<ExportOptions>, std::string> parse_export_options(const Json& value) {
  if (value.is_null()) return std::optional<ExportOptions>{};
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // Unknown keys are refused before any value is read, so a misspelled option is reported
      // rather than ignored.
      if (std::ranges::find(kFields, key) == kFields.end()) {
        return std::unexpected("unknown field `" + key + "`, expected one of " + one_of(kFields));
      }
    }
    auto members = core::read_record(value, kFields);
    if (!members) return std::unexpected(std::move(members.error()));
    return read_options(*members);
  }
  if (value.is_array()) {
    // A shorter array is fine: [1280, 720] sets width and height and leaves the other fields
    // unset.
    if (value.size() > kFields.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct ExportOptions with at most 8 elements");
    }
    return read_options(core::leading_members<kFields.size()>(value));
  }
  return std::unexpected(invalid_type(value, "struct ExportOptions"));
}

namespace {

// Inclusive limit, applied only when the options set a frame rate and the timeline states its own.
constexpr std::uint64_t kMaxExportFrames = 864'000;

bool pixel_format_allowed(const ExportFormat& f, std::string_view name) {
  switch (f.family) {
    case CodecFamily::GIF:
      return false;
    case CodecFamily::ProRes:
      return name == "yuv422p10le" || name == "yuv444p10le";
    case CodecFamily::H264:
      return name == "yuv420p";
    case CodecFamily::H265:
    case CodecFamily::AV1:
    case CodecFamily::VP9:
      // Ten-bit 4:2:0 is offered for the software encoders of these families only.
      return name == "yuv420p" || (!f.hardware && name == "yuv420p10le");
  }
  return false;
}

// The rescaled count, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> rescaled_frames(std::uint64_t duration, std::uint32_t fps,
                                             std::uint64_t timeline_fps) {
  // Multiplying first keeps precision: 100 frames from 24 to 30 fps give 3000 / 24 = 125, while
  // dividing first would give 4 * 30 = 120. timeline_fps must not be 0; both callers test that
  // before calling.
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(duration, std::uint64_t{fps}, &product)) return std::nullopt;
  return product / timeline_fps;
}

}  // namespace

std::expected<ExportFormat, std::string> export_format_for_encoder(std::string_view encoder) {
  for (const auto& c : ENCODER_CANDIDATES) {
    // The extension is a view into the constant table, so it stays valid for the whole run.
    if (c.id == encoder) return ExportFormat{c.extension, c.family, c.hardware};
  }
  return std::unexpected(std::string("Unsupported video encoder"));
}

std::optional<std::string> format_range_error(std::string_view label, std::uint32_t value,
                                              std::uint32_t min, std::uint32_t max) {
  if (min <= value && value <= max) return std::nullopt;
  return std::string(label) + " must be between " + std::to_string(min) + " and " +
         std::to_string(max) + ".";
}

std::expected<std::optional<ExportOptions>, std::string> validate_export_options(
    std::string_view encoder, const std::optional<ExportOptions>& options,
    std::uint64_t timeline_fps, std::uint64_t duration_in_frames) {
  // Without options there is nothing to check, and the encoder id is not looked up either.
  if (!options) return options;
  auto format = export_format_for_encoder(encoder);
  if (!format) return std::unexpected(format.error());
  const ExportOptions& o = *options;
  const ExportFormat& f = *format;
  auto refuse = [](std::string message) { return std::unexpected(std::move(message)); };

  if (o.width || o.height) {
    // One side alone is refused, so code after validation can rely on having both or neither.
    if (!o.width || !o.height) return refuse("Set the export width and height together.");
    if (*o.width % 2 != 0 || *o.height % 2 != 0) {
      return refuse("Export dimensions must be even numbers.");
    }
    if (auto e = format_range_error("Export width", *o.width, 16, 7680)) return refuse(*e);
    if (auto e = format_range_error("Export height", *o.height, 16, 7680)) return refuse(*e);
    // The general range of 16 to 7680 is tested first, then the encoder's own ceiling: 4098 passes
    // the first test but is refused for h264_nvenc, while libx264 accepts it.
    const std::uint32_t largest = f.family == CodecFamily::GIF                  ? 1920
                                  : f.family == CodecFamily::H264 && f.hardware ? 4096
                                                                                : 7680;
    if (*o.width > largest || *o.height > largest) {
      return refuse("This encoder supports at most " + std::to_string(largest) +
                    " pixels on either side.");
    }
  }
  if (o.fps) {
    const std::uint32_t max_fps = f.family == CodecFamily::GIF ? 50 : 120;
    if (auto e = format_range_error("Export frame rate", *o.fps, 5, max_fps)) return refuse(*e);
    // A timeline rate of 0 skips the frame limit, which also keeps the division away from zero.
    if (timeline_fps != 0) {
      auto frames = rescaled_frames(duration_in_frames, *o.fps, timeline_fps);
      // An overflowing product counts as too many frames. At 120 fps on a 30 fps timeline, 216000
      // frames become exactly 864000 and pass; one more gives 864004 and is refused.
      if (!frames || *frames > kMaxExportFrames) {
        return refuse("This export would exceed the maximum number of frames.");
      }
    }
  }
  if (o.rate_control) {
    if (f.family == CodecFamily::ProRes || f.family == CodecFamily::GIF) {
      return refuse("This format does not use a quality or bitrate setting.");
    }
    if (const auto* bitrate = std::get_if<RateControlBitrate>(&*o.rate_control)) {
      if (auto e = format_range_error("Video bitrate", bitrate->kbps, 100, 400'000)) {
        return refuse(*e);
      }
    } else {
      const auto& crf = std::get<RateControlCrf>(*o.rate_control);
      // The CRF range depends on the encoder: 0 to 51 for libx264, 0 to 63 for libsvtav1, 1 to 51
      // for av1_nvenc.
      const std::uint32_t min = f.hardware ? 1 : 0;
      const bool capped =
          f.hardware || f.family == CodecFamily::H264 || f.family == CodecFamily::H265;
      if (auto e = format_range_error("Quality (CRF)", crf.value, min, capped ? 51 : 63)) {
        return refuse(*e);
      }
    }
  }
  if (o.speed && *o.speed != "balanced" && *o.speed != "quality" && *o.speed != "fast") {
    return refuse("Unsupported speed preset.");
  }
  if (o.audio_bitrate_kbps) {
    if (auto e = format_range_error("Audio bitrate", *o.audio_bitrate_kbps, 64, 512)) {
      return refuse(*e);
    }
  }
  if (o.pixel_format && !pixel_format_allowed(f, *o.pixel_format)) {
    return refuse("That pixel format is not available for this encoder.");
  }
  if (o.prores_profile) {
    if (f.family != CodecFamily::ProRes) {
      return refuse("A ProRes profile only applies to ProRes exports.");
    }
    static constexpr std::string_view kProfiles[] = {"proxy", "lt", "standard", "hq", "4444"};
    if (std::find(std::begin(kProfiles), std::end(kProfiles), *o.prores_profile) ==
        std::end(kProfiles)) {
      return refuse("Unsupported ProRes profile.");
    }
    // An unset pixel format compares unequal to the text, so this refuses only an explicit 4:4:4
    // request, such as yuv444p10le with "hq". The 4444 profile with yuv422p10le is accepted.
    if (o.pixel_format == "yuv444p10le" && *o.prores_profile != "4444") {
      return refuse("4:4:4 pixels require the ProRes 4444 profile.");
    }
  }
  return options;
}

std::uint64_t exported_frame_count(std::uint64_t duration_in_frames, std::uint64_t timeline_fps,
                                   const std::optional<ExportOptions>& options) {
  // The duration stays as it is unless both rates are known; the test for 0 also guards the
  // division.
  if (!options || !options->fps || timeline_fps == 0) return duration_in_frames;
  // Overflow becomes the largest 64-bit value, so a caller comparing against a limit sees a huge
  // count and not a small wrapped one.
  return rescaled_frames(duration_in_frames, *options->fps, timeline_fps)
      .value_or(std::numeric_limits<std::uint64_t>::max());
}

std::expected<std::any, std::string> read_export_options_argument(const Json& value) {
  auto options = parse_export_options(value);
  if (!options) return std::unexpected(options.error());
  // The first dereference opens the expected, the second the optional, which must hold a value.
  // The any contains a plain ExportOptions, so a cast has to name that type and not the optional.
  return std::any(**options);  // null never reaches the reader
}

}  // namespace velmo::render
