#pragma once
// What the installed FFmpeg can do: its version, its encoder list and a one-frame test encode per
// export encoder, cached per executable path.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velmo::core {
class Runtime;
}

namespace velmo::render {

enum class CodecFamily { H264, H265, AV1, VP9, ProRes, GIF };

// One export encoder: the probes, the export checks and the proxy choice all read this table.
struct EncoderDescriptor {
  std::string_view id;
  std::string_view label;
  bool hardware = false;
  std::string_view extension;  // of the exported file, without a dot
  CodecFamily family = CodecFamily::H264;
};

inline constexpr std::array<EncoderDescriptor, 17> ENCODER_CANDIDATES = {{
    {"libx264", "H.264 \u00b7 CPU", false, "mp4", CodecFamily::H264},
    {"h264_nvenc", "H.264 \u00b7 NVIDIA", true, "mp4", CodecFamily::H264},
    {"h264_qsv", "H.264 \u00b7 Intel Quick Sync", true, "mp4", CodecFamily::H264},
    {"h264_amf", "H.264 \u00b7 AMD", true, "mp4", CodecFamily::H264},
    {"h264_videotoolbox", "H.264 \u00b7 Apple", true, "mp4", CodecFamily::H264},
    {"libx265", "H.265 \u00b7 CPU", false, "mp4", CodecFamily::H265},
    {"hevc_nvenc", "H.265 \u00b7 NVIDIA", true, "mp4", CodecFamily::H265},
    {"hevc_qsv", "H.265 \u00b7 Intel Quick Sync", true, "mp4", CodecFamily::H265},
    {"hevc_amf", "H.265 \u00b7 AMD", true, "mp4", CodecFamily::H265},
    {"libsvtav1", "AV1 \u00b7 CPU (SVT-AV1)", false, "mp4", CodecFamily::AV1},
    {"libaom-av1", "AV1 \u00b7 CPU (libaom)", false, "mp4", CodecFamily::AV1},
    {"av1_nvenc", "AV1 \u00b7 NVIDIA", true, "mp4", CodecFamily::AV1},
    {"av1_qsv", "AV1 \u00b7 Intel Quick Sync", true, "mp4", CodecFamily::AV1},
    {"av1_amf", "AV1 \u00b7 AMD", true, "mp4", CodecFamily::AV1},
    {"libvpx-vp9", "VP9 \u00b7 CPU", false, "webm", CodecFamily::VP9},
    {"prores_ks", "ProRes \u00b7 CPU", false, "mov", CodecFamily::ProRes},
    {"gif", "GIF \u00b7 CPU", false, "gif", CodecFamily::GIF},
}};

struct EncoderCapability {
  std::string id;
  std::string label;
  bool hardware = false;
  bool listed = false;
  bool usable = false;
  std::optional<std::string> diagnostic;
};

struct RenderCapabilities {
  bool available = false;
  std::optional<std::string> version;
  std::vector<EncoderCapability> encoders;
  std::optional<std::string> error;
};

struct BoundedOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
};

// Time-outs of the probe's runs; tests shorten them.
struct ProbeTimeouts {
  std::chrono::milliseconds version{std::chrono::seconds(5)};
  std::chrono::milliseconds encoders{std::chrono::seconds(5)};
  std::chrono::milliseconds test_encode{std::chrono::seconds(10)};
};

inline constexpr std::string_view PROBE_TIMED_OUT = "FFmpeg capability check timed out";

// Runs FFmpeg with the arguments (no shell), input from /dev/null, each output capped at 1 MiB;
// killed with its group at the time-out. Failure: the message text.
std::expected<BoundedOutput, std::string> run_ffmpeg_bounded(const std::filesystem::path& ffmpeg,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds timeout);

// The arguments of the one-frame test encode of a candidate.
std::vector<std::string> test_encode_arguments(std::string_view id);

// True when some line of the encoder list names the id as its second word.
bool encoder_listed(std::string_view encoder_list, std::string_view id);

EncoderCapability probe_ffmpeg_encoder(const std::filesystem::path& ffmpeg,
                                       std::string_view encoder_list,
                                       const EncoderDescriptor& candidate,
                                       const ProbeTimeouts& timeouts = {});

// Never fails; a complete probe is cached per path (byte equality) for the rest of the run.
RenderCapabilities probe_ffmpeg(const std::filesystem::path& ffmpeg,
                                const ProbeTimeouts& timeouts = {});

core::Json render_capabilities_to_json(const RenderCapabilities& caps);

// The runtime folder's FFmpeg probed on the blocking pool. Never fails: a missing runtime or a
// probe job that ends abnormally comes back as the record's error.
RenderCapabilities probe_runtime_ffmpeg(core::Runtime& runtime);

// Proxy encoders to try, as indices of the proxy table (0 h264_nvenc, 1 h264_qsv, 2 h264_amf,
// 3 h264_videotoolbox, 4 libx264): usable hardware ones in that order, then 4 always.
std::vector<std::size_t> pick_hardware_h264_encoder(const std::filesystem::path& ffmpeg,
                                                    const ProbeTimeouts& timeouts = {});

}  // namespace velmo::render
