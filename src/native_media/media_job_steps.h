#pragma once
// One pass of a media job: find FFmpeg, download the source into the work file once, probe it
// once, then make either the analysis or the editing proxy; and the progress of those phases.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "native_media/media_probe.h"
#include "native_media/media_records.h"

namespace velmo::ipc {
class App;
}

namespace velmo::native_media {

class MediaService;

inline constexpr std::uint64_t kLargestSource = 4294967296;     // 4 GiB
inline constexpr std::uint64_t kFreeSpaceReserve = 2147483648;  // 2 GiB
inline constexpr std::size_t kDownloadBuffer = 524288;          // 512 KiB
inline constexpr std::chrono::milliseconds kProgressGap{250};

struct ProgressReporter {
  core::Clock::time_point last_report{};
  double total = 0;
  ipc::App* app = nullptr;
  MediaKey key;
};

// Analysis running at 0.5 + 0.5 × min(done / total, 1); dropped within 250 ms of the last one.
void report_analysis_progress(ProgressReporter& reporter, double done);
// Proxy running at min(done / total, 1); dropped within 250 ms of the last one.
void report_transcode_progress(ProgressReporter& reporter, double done);

// Bytes available to this user on the volume of the folder; none when the query fails.
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& folder);

struct MediaPrograms {
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
};

// The system's programs, which the package depends on; never looked up in PATH.
inline constexpr std::string_view SYSTEM_FFMPEG = "/usr/bin/ffmpeg";
inline constexpr std::string_view SYSTEM_FFPROBE = "/usr/bin/ffprobe";

// The renderer runtime's FFmpeg and the ffprobe beside it when the runtime folder passed its
// check; otherwise `system`'s when both are files (links followed); otherwise the runtime's
// message. Exports still need the whole runtime; the media engine needs only the two programs.
std::expected<MediaPrograms, std::string> media_programs_from(
    const std::expected<std::filesystem::path, std::string>& runtime_dir,
    const MediaPrograms& system);
// media_programs_from(render_runtime_dir(), the system's two): the programs the engine runs.
std::expected<MediaPrograms, std::string> media_programs();

// The size of the media's downloaded source: a regular file at work/KEY.src, no link followed
// on the way; nothing when there is none.
std::optional<std::uint64_t> work_file_size(const std::filesystem::path& root, const MediaKey& key);

// One pass; `analysis_needed` false makes it a proxy pass. The probe slot is filled once per job.
std::expected<void, std::string> native_media_process_item(
    MediaService& service, const std::filesystem::path& work_file, const MediaKey& key,
    const std::string& url, const MediaJobCancel& cancel, bool analysis_needed,
    std::optional<ProbeResult>& probe);

}  // namespace velmo::native_media
