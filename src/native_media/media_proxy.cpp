#include "native_media/media_proxy.h"

#include <algorithm>
#include <system_error>

#include "native_media/media_job_steps.h"
#include "native_media/media_service.h"
#include "render/media_engine.h"

namespace velmo::native_media {

namespace fs = std::filesystem;

inline constexpr std::string_view kProxyShortSide = "540";

std::string proxy_scale_filter(std::uint8_t encoder) {
  const std::string side(kProxyShortSide);
  // trunc(x/2)*2: libx264 refuses odd sizes, so an odd short side loses its last pixel.
  return "scale=w='if(gte(iw,ih),-2,min(" + side + ",trunc(iw/2)*2))':h='if(gte(iw,ih),min(" +
         side + ",trunc(ih/2)*2),-2)':flags=bilinear,format=" +
         std::string(PROXY_ENCODERS[encoder].pixel_format);
}

std::vector<std::string> proxy_arguments(const fs::path& source, const fs::path& output,
                                         const ProbeResult& probe, std::uint8_t encoder) {
  const ProxyEncoderSpec& spec = PROXY_ENCODERS[encoder];
  std::vector<std::string> args = ffmpeg_input_arguments(source);
  args.insert(args.end(), {"-map", "0:v:0"});
  if (probe.has_audio) args.insert(args.end(), {"-map", "0:a:0"});
  args.insert(args.end(), {"-vf", proxy_scale_filter(encoder), "-c:v",
                           std::string(PROXY_ENCODER_NAMES[encoder])});
  for (std::string_view option : spec.options) {
    if (!option.empty()) args.emplace_back(option);
  }
  args.insert(args.end(), {"-g", "6", "-keyint_min", "1", "-bf", "0", "-fps_mode", "passthrough"});
  if (probe.has_audio) {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-ac", "2", "-ar", "48000"});
  } else {
    args.emplace_back("-an");
  }
  args.insert(args.end(), {"-sn", "-dn", "-map_metadata", "-1", "-max_muxing_queue_size", "1024",
                           "-movflags", "+faststart", "-f", "mp4", output.string()});
  return args;
}

std::vector<std::uint8_t> detect_proxy_encoder(const fs::path& ffmpeg, MediaService& service) {
  auto held = service.proxy_encoder.lock();
  if (!held) return {kSoftwareProxyEncoder};
  if (!**held) {
    std::vector<std::uint8_t> list;
    for (std::size_t index : render::pick_hardware_h264_encoder(ffmpeg)) {
      list.push_back(static_cast<std::uint8_t>(index));
    }
    **held = std::move(list);
  }
  return ***held;
}

ProxyOutcome run_proxy_transcode(const ProxyTranscode& transcode, std::uint8_t encoder) {
  FfmpegRun run;
  run.program = transcode.ffmpeg;
  run.args = proxy_arguments(transcode.source, transcode.output, transcode.probe, encoder);
  run.cancel = transcode.cancel;
  ProgressReporter* reporter = transcode.reporter;
  run.report = [reporter](double done) {
    if (reporter) report_transcode_progress(*reporter, done);
  };
  run.on_start = [reporter] {
    if (reporter) reporter->last_report = core::Clock::now();
  };
  FfmpegOutcome outcome = run_ffmpeg(run);
  if (std::holds_alternative<FfmpegFinished>(outcome)) return ProxyDone{encoder};
  std::error_code ignored;
  fs::remove(transcode.output, ignored);
  if (auto* failed = std::get_if<FfmpegFailed>(&outcome)) return *failed;
  return FfmpegCancelled{};
}

ProxyOutcome proxy_transcode_task(ProxyTranscode& transcode) {
  if (transcode.reporter) transcode.reporter->total = std::max(transcode.probe.duration, 0.001);
  FfmpegFailed last{"no encoder"};
  for (std::uint8_t encoder : transcode.encoders) {
    if (encoder >= PROXY_ENCODERS.size()) continue;
    ProxyOutcome outcome = run_proxy_transcode(transcode, encoder);
    if (auto* failed = std::get_if<FfmpegFailed>(&outcome)) {
      last = std::move(*failed);
      continue;
    }
    return outcome;
  }
  return last;
}

}  // namespace velmo::native_media
