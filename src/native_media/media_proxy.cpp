/*
 * Builds the FFmpeg command line for a proxy and runs it, trying one encoder after another.
 * detect_proxy_encoder keeps its list in the service, and a ProxyTranscode carries such a list to
 * proxy_transcode_task, which hands each entry to run_proxy_transcode. Both the scale filter and
 * the encoder options come from the same ProxyEncoderSpec, so the pixel format matches the encoder
 * that receives it.
 */
#include "native_media/media_proxy.h"

#include <algorithm>
#include <system_error>

#include "native_media/media_job_steps.h"
#include "native_media/media_service.h"
#include "render/encoder_probe.h"

namespace velmo::native_media {

namespace fs = std::filesystem;

inline constexpr std::string_view kProxyShortSide = "540";

// The specs are static constants, so the returned reference stays valid for the whole run of the
// program.
const ProxyEncoderSpec& proxy_encoder_spec(ProxyEncoder encoder) {
  static constexpr ProxyEncoderSpec kNvenc{
      "yuv420p", {"-preset", "p1", "-rc", "vbr", "-cq", "26", "-b:v", "0"}};
  static constexpr ProxyEncoderSpec kQsv{"nv12", {"-preset", "veryfast", "-global_quality", "26"}};
  static constexpr ProxyEncoderSpec kAmf{
      "yuv420p", {"-quality", "speed", "-rc", "cqp", "-qp_i", "24", "-qp_p", "26"}};
  static constexpr ProxyEncoderSpec kVideoToolbox{"yuv420p", {"-realtime", "1", "-b:v", "3M"}};
  static constexpr ProxyEncoderSpec kX264{
      "yuv420p", {"-preset", "ultrafast", "-tune", "fastdecode", "-crf", "26"}};
  switch (encoder) {
    case ProxyEncoder::h264_nvenc:
      return kNvenc;
    case ProxyEncoder::h264_qsv:
      return kQsv;
    case ProxyEncoder::h264_amf:
      return kAmf;
    case ProxyEncoder::h264_videotoolbox:
      return kVideoToolbox;
    case ProxyEncoder::libx264:
      break;
  }
  return kX264;
}

std::optional<ProxyEncoder> proxy_encoder_of_pick(std::size_t number) {
  // The cast relies on ProxyEncoder counting up from 0 without gaps and on libx264 staying last: 4
  // gives libx264, 5 gives nothing.
  if (number > static_cast<std::size_t>(ProxyEncoder::libx264)) return std::nullopt;
  return static_cast<ProxyEncoder>(number);
}

// The side found to be the shorter gets the limit and the other gets -2, FFmpeg's "in proportion,
// rounded to even". 1920x1080 becomes 960x540, 1080x1920 becomes 540x960, and 641x361 becomes
// 640x360. The single quotes keep the commas inside the expressions from ending the filter.
std::string proxy_scale_filter(ProxyEncoder encoder) {
  const std::string side(kProxyShortSide);
  // trunc(x/2)*2: libx264 refuses odd sizes, so an odd short side loses its last pixel.
  return "scale=w='if(gte(iw,ih),-2,min(" + side + ",trunc(iw/2)*2))':h='if(gte(iw,ih),min(" +
         side + ",trunc(ih/2)*2),-2)':flags=bilinear,format=" +
         std::string(proxy_encoder_spec(encoder).pixel_format);
}

std::vector<std::string> proxy_arguments(const fs::path& source, const fs::path& output,
                                         const ProbeResult& probe, ProxyEncoder encoder) {
  const ProxyEncoderSpec& spec = proxy_encoder_spec(encoder);
  std::vector<std::string> args = ffmpeg_input_arguments(source);
  // An explicit -map turns off FFmpeg's own stream choice, so audio has to be mapped as well or it
  // would be missing.
  args.insert(args.end(), {"-map", "0:v:0"});
  if (probe.has_audio) args.insert(args.end(), {"-map", "0:a:0"});
  args.insert(args.end(), {"-vf", proxy_scale_filter(encoder), "-c:v",
                           std::string(proxy_encoder_name(encoder))});
  for (std::string_view option : spec.options) {
    // Shorter option lists leave empty places in the array; FFmpeg would take an empty argument
    // for an output name.
    if (!option.empty()) args.emplace_back(option);
  }
  // With a key frame every six frames and no B-frames, a seek decodes six frames at most.
  // Passthrough keeps the source's timestamps, so frames are neither doubled nor dropped to reach
  // a constant rate.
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

std::vector<ProxyEncoder> detect_proxy_encoder(const fs::path& ffmpeg, MediaService& service) {
  // The lock is held during the probe, so callers that arrive meanwhile wait and then get the same
  // list. A poisoned lock gives libx264 alone and stores nothing.
  auto held = service.proxy_encoder.lock();
  if (!held) return {ProxyEncoder::libx264};
  // Only an unset list starts the probe; an empty one counts as chosen.
  if (!**held) {
    std::vector<ProxyEncoder> list;
    for (std::size_t number : render::pick_hardware_h264_encoder(ffmpeg)) {
      if (auto encoder = proxy_encoder_of_pick(number)) list.push_back(*encoder);
    }
    **held = std::move(list);
  }
  return ***held;
}

ProxyOutcome run_proxy_transcode(const ProxyTranscode& transcode, ProxyEncoder encoder) {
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
  // The error code overload does not throw, so a failed deletion cannot replace the outcome of the
  // run.
  std::error_code ignored;
  fs::remove(transcode.output, ignored);
  if (auto* failed = std::get_if<FfmpegFailed>(&outcome)) return *failed;
  return FfmpegCancelled{};
}

ProxyOutcome proxy_transcode_task(ProxyTranscode& transcode) {
  // A source of unknown duration has 0 here; the floor keeps the total above zero.
  if (transcode.reporter) transcode.reporter->total = std::max(transcode.probe.duration, 0.001);
  FfmpegFailed last{"no encoder"};
  for (ProxyEncoder encoder : transcode.encoders) {
    ProxyOutcome outcome = run_proxy_transcode(transcode, encoder);
    if (auto* failed = std::get_if<FfmpegFailed>(&outcome)) {
      // Only the latest failure is kept: if two encoders fail, the caller sees the second one's
      // error.
      last = std::move(*failed);
      continue;
    }
    return outcome;
  }
  return last;
}

}  // namespace velmo::native_media
