#pragma once
// Editing proxies: a light H.264 MP4 of a video source, at most 540 pixels on its short side,
// a key frame every six frames, no B-frames, stereo AAC, index at the front.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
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

// One encoder's settings.
struct ProxyEncoderSpec {
  std::string_view pixel_format;
  std::array<std::string_view, 8> options;  // in order; unused places are empty
};

const ProxyEncoderSpec& proxy_encoder_spec(ProxyEncoder encoder);

// The probe's numbering of its choice (render::pick_hardware_h264_encoder) in this type; nothing
// for a number it does not use.
std::optional<ProxyEncoder> proxy_encoder_of_pick(std::size_t number);

// Short side min(540, even source side), long side even and in proportion; never enlarged.
std::string proxy_scale_filter(ProxyEncoder encoder);

// The arguments after the program for one encoder.
std::vector<std::string> proxy_arguments(const std::filesystem::path& source,
                                         const std::filesystem::path& output,
                                         const ProbeResult& probe, ProxyEncoder encoder);

// The encoders to try, chosen once per service: usable hardware ones, then libx264.
std::vector<ProxyEncoder> detect_proxy_encoder(const std::filesystem::path& ffmpeg,
                                               MediaService& service);

struct ProxyTranscode {
  std::filesystem::path ffmpeg;
  std::filesystem::path source;
  std::filesystem::path output;  // the partial file
  std::vector<ProxyEncoder> encoders;
  ProbeResult probe;
  MediaJobCancel cancel;
  ProgressReporter* reporter = nullptr;
};

struct ProxyDone {
  ProxyEncoder encoder = ProxyEncoder::libx264;
};
using ProxyOutcome = std::variant<ProxyDone, FfmpegCancelled, FfmpegFailed>;

// One FFmpeg run; a run that does not finish deletes the output.
ProxyOutcome run_proxy_transcode(const ProxyTranscode& transcode, ProxyEncoder encoder);
// The encoders in order until one succeeds; a cancel stops at once. "no encoder" for none.
ProxyOutcome proxy_transcode_task(ProxyTranscode& transcode);

}  // namespace velmo::native_media
