#pragma once
// Editing proxies: a light H.264 MP4 of a video source, at most 540 pixels on its short side,
// a key frame every six frames, no B-frames, stereo AAC, index at the front.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native_media/ffmpeg.h"
#include "native_media/media_probe.h"
#include "native_media/media_records.h"

namespace velmo::native_media {

class MediaService;
struct ProgressReporter;

// One encoder's settings; its name is PROXY_ENCODER_NAMES at the same number.
struct ProxyEncoderSpec {
  std::string_view pixel_format;
  std::array<std::string_view, 8> options;  // in order; unused places are empty
};

inline constexpr std::uint8_t kSoftwareProxyEncoder = 4;
static_assert(PROXY_ENCODER_NAMES[kSoftwareProxyEncoder] == "libx264");
inline constexpr std::array<ProxyEncoderSpec, std::size(PROXY_ENCODER_NAMES)> PROXY_ENCODERS = {{
    {"yuv420p", {"-preset", "p1", "-rc", "vbr", "-cq", "26", "-b:v", "0"}},          // h264_nvenc
    {"nv12", {"-preset", "veryfast", "-global_quality", "26"}},                      // h264_qsv
    {"yuv420p", {"-quality", "speed", "-rc", "cqp", "-qp_i", "24", "-qp_p", "26"}},  // h264_amf
    {"yuv420p", {"-realtime", "1", "-b:v", "3M"}},  // h264_videotoolbox
    {"yuv420p", {"-preset", "ultrafast", "-tune", "fastdecode", "-crf", "26"}},  // libx264
}};

// Short side min(540, even source side), long side even and in proportion; never enlarged.
std::string proxy_scale_filter(std::uint8_t encoder);

// The arguments after the program for one encoder.
std::vector<std::string> proxy_arguments(const std::filesystem::path& source,
                                         const std::filesystem::path& output,
                                         const ProbeResult& probe, std::uint8_t encoder);

// The encoders to try, chosen once per service: usable hardware ones, then libx264.
std::vector<std::uint8_t> detect_proxy_encoder(const std::filesystem::path& ffmpeg,
                                               MediaService& service);

struct ProxyTranscode {
  std::filesystem::path ffmpeg;
  std::filesystem::path source;
  std::filesystem::path output;  // the partial file
  std::vector<std::uint8_t> encoders;
  ProbeResult probe;
  MediaJobCancel cancel;
  ProgressReporter* reporter = nullptr;
};

struct ProxyDone {
  std::uint8_t encoder = kSoftwareProxyEncoder;
};
using ProxyOutcome = std::variant<ProxyDone, FfmpegCancelled, FfmpegFailed>;

// One FFmpeg run; a run that does not finish deletes the output.
ProxyOutcome run_proxy_transcode(const ProxyTranscode& transcode, std::uint8_t encoder);
// The encoders in order until one succeeds; a cancel stops at once. "no encoder" for none.
ProxyOutcome proxy_transcode_task(ProxyTranscode& transcode);

}  // namespace velmo::native_media
