#pragma once
// Export options as the page sends them with render_start.

#include <any>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/json.h"
#include "render/encoder_probe.h"

namespace velmo::render {

struct RateControlCrf {
  std::uint32_t value = 0;
  bool operator==(const RateControlCrf&) const = default;
};
struct RateControlBitrate {
  std::uint32_t kbps = 0;
  bool operator==(const RateControlBitrate&) const = default;
};
using RateControl = std::variant<RateControlCrf, RateControlBitrate>;

struct ExportOptions {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> fps;
  std::optional<RateControl> rate_control;
  std::optional<std::string> speed;
  std::optional<std::uint32_t> audio_bitrate_kbps;
  std::optional<std::string> pixel_format;
  std::optional<std::string> prores_profile;
  bool operator==(const ExportOptions&) const = default;
};

struct ExportFormat {
  std::string_view extension;  // without a dot
  CodecFamily family;
  bool hardware = false;
};

// The format an encoder id implies, or "Unsupported video encoder".
std::expected<ExportFormat, std::string> export_format_for_encoder(std::string_view encoder);

// Nothing when min <= value <= max, else "<label> must be between <min> and <max>.".
std::optional<std::string> format_range_error(std::string_view label, std::uint32_t value,
                                              std::uint32_t min, std::uint32_t max);

// The options unchanged, or the message of the first failing check. timeline_fps 0: none stated.
std::expected<std::optional<ExportOptions>, std::string> validate_export_options(
    std::string_view encoder, const std::optional<ExportOptions>& options,
    std::uint64_t timeline_fps, std::uint64_t duration_in_frames);

// Frames of the exported file: the timeline's duration, rescaled when the options set another
// frame rate and the timeline states its own. Saturates instead of wrapping.
std::uint64_t exported_frame_count(std::uint64_t duration_in_frames, std::uint64_t timeline_fps,
                                   const std::optional<ExportOptions>& options);

// null gives no options; an object of the known keys, or an array of at most eight fields in order.
std::expected<std::optional<ExportOptions>, std::string> parse_export_options(
    const core::Json& value);
std::expected<std::optional<RateControl>, std::string> parse_rate_control(const core::Json& value);
// Argument reader for the table: the value is an ExportOptions (null never reaches it).
std::expected<std::any, std::string> read_export_options_argument(const core::Json& value);

}  // namespace velmo::render
