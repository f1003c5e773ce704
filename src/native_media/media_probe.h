#pragma once
// ffprobe's description of a downloaded source: duration, displayed picture size, and whether it
// holds video and audio.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::native_media {

// The demuxers FFmpeg and ffprobe may open a downloaded source with. Playlists, concat lists and
// image sequences are left out: they would pull other local files into the cache. An animated GIF
// is a clip; PNG (animated or not) and WebP pictures take the display-copy path instead.
inline constexpr std::string_view MEDIA_FORMAT_WHITELIST =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,mpegts,mpeg,asf,ogg,mp3,wav,w64,flac,wv,aac,"
    "aiff,caf,ac3,eac3,dts,truehd,amr,mxf,h264,hevc,m4v,gif";

struct ProbeResult {
  double duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_video = false;
  bool has_audio = false;
  bool operator==(const ProbeResult&) const = default;
};

// The arguments after the program: JSON of the format's and streams' entries for the source.
std::vector<std::string> ffprobe_arguments(const std::filesystem::path& source);

// Reads ffprobe's JSON output. Cover art (the attached_pic disposition) is not video. Errors:
// "ffprobe output is not JSON", "no audio or video stream".
std::expected<ProbeResult, std::string> read_probe_output(std::string_view stdout_bytes);

// Runs ffprobe to its end, keeping the first 1 MiB of its standard output and 8 KiB of its
// standard error (the rest is read and dropped). Errors: "ffprobe could not start: <os error>",
// "ffprobe failed: <first 300 characters of its trimmed standard error>", and those of
// read_probe_output. A failure reading its pipes throws.
std::expected<ProbeResult, std::string> run_ffprobe(const std::filesystem::path& ffprobe,
                                                    const std::filesystem::path& source);

}  // namespace velmo::native_media
