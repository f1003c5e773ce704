/*
 * Carries out one pass of a media job, on the thread of the job task. A pass settles which ffmpeg
 * and ffprobe to run, fetches the source unless a work file exists, probes it unless the caller's
 * slot is already filled, and then makes either the analysis or the proxy. Download and analysis
 * share one progress value, the first filling 0 to 0.5 and the second 0.5 to 1, while the proxy
 * has its own. Results are written under part names and stored only when complete. Failures go
 * back as text, which the job loop writes into the media's record.
 */
#include "native_media/media_job_steps.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include "backend/api_origins.h"
#include "backend/url_policy.h"
#include "core/os.h"
#include "core/own_files.h"
#include "core/unique_fd.h"
#include "files/download.h"
#include "ipc/app.h"
#include "native_media/cache_paths.h"
#include "native_media/cache_trim.h"
#include "native_media/media_analysis.h"
#include "native_media/media_jobs.h"
#include "native_media/media_proxy.h"
#include "native_media/media_service.h"
#include "native_media/scheme_server.h"
#include "render/render_runtime.h"

namespace velmo::native_media {

namespace fs = std::filesystem;

namespace {

// True when the gap since the last report is long enough; then the report time moves on.
bool report_due(core::Clock::time_point& last_report) {
  const auto now = core::Clock::now();
  // A refused call leaves the report time alone, so frequent calls still get one report through
  // once more than 250 ms have passed.
  if (now - last_report <= kProgressGap) return false;
  last_report = now;
  return true;
}

// 30 of 120 gives 0.25. A zero total gives infinity, cut to 1, or NaN for 0 / 0, which needs its
// own test because std::min(NaN, 1.0) would return NaN.
double progress_ratio(double done, double total) {
  const double ratio = done / total;
  return std::isnan(ratio) ? 1.0 : std::min(ratio, 1.0);
}

template <class SetPhase>
void report(ProgressReporter& reporter, double done, SetPhase set_phase) {
  // The time test comes first, so it also spares the service lookup for calls inside the gap. A
  // report that cannot be delivered is dropped, since progress must not fail the work.
  if (!report_due(reporter.last_report) || reporter.app == nullptr) return;
  const double ratio = progress_ratio(done, reporter.total);
  auto service = media_service(*reporter.app);
  if (!service) return;
  update_media_asset(**service, reporter.key, [&](MediaAsset& asset) { set_phase(asset, ratio); });
}

// Streams the URL into the part file and gives it its final name at the end. The final name
// matters: work_file_size takes a file found there as a finished download, and later passes then
// skip this step.
std::expected<void, std::string> download_source(MediaService& service, const fs::path& work_file,
                                                 const MediaKey& key, const std::string& url,
                                                 const MediaJobCancel& cancel,
                                                 bool analysis_needed) {
  auto origins = service.app.state<backend::ApiOrigins>();
  if (!origins) return std::unexpected(std::string(backend::kApiOriginsBusy));
  auto list = backend::media_host_allow_list(*origins);
  if (!list) return std::unexpected(std::move(list.error()));
  auto response = backend::fetch_with_policy(*list, url, kLargestSource, is_media_content_type,
                                             cancel->token());
  if (!response) {
    // Cancelling also ends the fetch through its token, so the flag is looked at before the error
    // is worded as a download failure.
    if (cancel->cancelled()) return std::unexpected(std::string("cancelled"));
    return std::unexpected("download failed: " + response.error().message);
  }
  // An unstated length counts as 0, which leaves only the reserve to check and turns progress
  // reports off below. A stated 1 GiB needs 3 GiB free. When the free space cannot be read, the
  // download goes ahead.
  const std::uint64_t length = response->content_length().value_or(0);
  if (auto free = free_disk_space(service.root); free && *free < length + kFreeSpaceReserve) {
    return std::unexpected(std::string("not enough free disk space"));
  }
  auto work = open_cache_folder(service.root, kWorkFolder, kMadeAfresh);
  if (!work) return std::unexpected(std::move(work.error()));
  const std::string name = work_file.filename();
  const std::string part = part_path(work_file).filename();
  auto fd = core::create_fresh_at(work->get(), part, 0644);
  if (!fd) return std::unexpected(std::move(fd.error()));
  files::BufferedFile writer(fd->get(), kDownloadBuffer);
  std::uint64_t written = 0;
  auto last_report = core::Clock::now();
  std::optional<std::string> failure;

  // Returning false stops the reading; the reason is kept in `failure` because the reader's own
  // result does not carry it.
  auto end = response->read_into([&](std::string_view chunk) {
    if (cancel->cancelled()) {
      failure = "cancelled";
      return false;
    }
    written += chunk.size();
    // Counted before writing, so the chunk that crosses the limit never reaches the file; exactly
    // 4 GiB still passes.
    if (written > kLargestSource) {
      failure = "the file is too large";
      return false;
    }
    if (!writer.write(chunk)) {
      failure = core::last_os_error_text();
      return false;
    }
    // A quarter of the bytes reports 0.125, as the download is only the first half of the
    // analysis. A proxy pass that has to download leaves the analysis state untouched.
    if (analysis_needed && length != 0 && report_due(last_report)) {
      const double progress =
          0.5 * std::min(static_cast<double>(written) / static_cast<double>(length), 1.0);
      update_media_asset(service, key, [&](MediaAsset& asset) {
        asset.analysis = MediaJobState::running(progress);
      });
    }
    return true;
  });
  // Must precede the check of `end`, or a full disk or an oversized file would be reported as an
  // interrupted download.
  if (failure) return std::unexpected(*failure);
  if (!end || *end != backend::http::Response::End::complete) {
    if (cancel->cancelled()) return std::unexpected(std::string("cancelled"));
    if (!end && end.error().went_quiet) {
      return std::unexpected("download failed: " +
                             backend::classify_request_error(std::move(end.error())).message);
    }
    return std::unexpected(std::string("download interrupted"));
  }
  // Buffered bytes can still fail to reach the disk here or at the close, so both must succeed
  // before the part file is committed.
  if (!writer.flush()) return std::unexpected(core::last_os_error_text());
  if (!fd->close()) return std::unexpected(core::last_os_error_text());
  return commit_part_file(work->get(), part, work->get(), name);
}

// Encodes the editing proxy into the job's output folder, then stores it in the proxy folder and
// marks the record ready.
std::expected<void, std::string> proxy_pass(MediaService& service, const MediaPrograms& programs,
                                            const fs::path& work_file, const MediaKey& key,
                                            const MediaJobCancel& cancel,
                                            const ProbeResult& probe) {
  if (!probe.has_video) {
    update_media_asset(service, key,
                       [](MediaAsset& asset) { asset.proxy = MediaJobState::skipped(); });
    return {};
  }
  // Asks for half the source's size plus the reserve: a 1 GiB source needs 2.5 GiB free.
  const std::uint64_t need = work_file_size(service.root, key).value_or(0) / 2 + kFreeSpaceReserve;
  if (auto free = free_disk_space(service.root); free && *free < need) {
    return std::unexpected(std::string("not enough free disk space"));
  }
  update_media_asset(service, key,
                     [](MediaAsset& asset) { asset.proxy = MediaJobState::running(0); });
  std::vector<ProxyEncoder> encoders;
  try {
    // Exceptions from the blocking run become a text here, so the job loop sees an ordinary failed
    // pass.
    encoders = service.app.runtime().run_blocking(
        [&] { return detect_proxy_encoder(programs.ffmpeg, service); });
  } catch (...) {
    return std::unexpected(std::string("encoder detection interrupted"));
  }
  auto outputs = job_output_folder(service.root, key);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  const fs::path proxy = proxy_path(service.root, key);
  const std::string part_name = part_path(proxy).filename();
  const fs::path proxy_part = outputs->path() / part_name;
  ProxyOutcome outcome;
  try {
    outcome = service.app.runtime().run_blocking([&] {
      // The transcode holds a pointer to the reporter, so both live inside the same call.
      ProgressReporter reporter{{}, 0, &service.app, key};
      ProxyTranscode transcode{programs.ffmpeg, work_file, proxy_part, encoders,
                               probe,           cancel,    &reporter};
      return proxy_transcode_task(transcode);
    });
  } catch (...) {
    return std::unexpected(std::string("proxy encode interrupted"));
  }
  // These two checks must stay ahead of std::get<ProxyDone> below, which throws for another
  // outcome.
  if (std::holds_alternative<FfmpegCancelled>(outcome)) {
    return std::unexpected(std::string("cancelled"));
  }
  if (auto* failed = std::get_if<FfmpegFailed>(&outcome)) return std::unexpected(failed->text);
  auto proxies = open_cache_folder(service.root, kProxyFolder, kMadeAfresh);
  if (!proxies) return std::unexpected("could not store the result: " + proxies.error());
  if (auto stored = store_job_output(*outputs, part_name, proxies->get(), proxy.filename());
      !stored) {
    return stored;
  }
  // Marked ready only after storing succeeded, so the record does not announce a proxy that is not
  // in its folder.
  mark_proxy_ready(service, key, cache_url_path(service.root, proxy).value_or(""),
                   std::get<ProxyDone>(outcome).encoder);
  trim_media_cache_to_limit(service);
  return {};
}

}  // namespace

// A quarter of the work reports 0.625. A pass that finds its source already downloaded starts at
// 0.5.
void report_analysis_progress(ProgressReporter& reporter, double done) {
  report(reporter, done, [](MediaAsset& asset, double ratio) {
    asset.analysis = MediaJobState::running(0.5 + 0.5 * ratio);
  });
}

void report_transcode_progress(ProgressReporter& reporter, double done) {
  report(reporter, done,
         [](MediaAsset& asset, double ratio) { asset.proxy = MediaJobState::running(ratio); });
}

std::optional<std::uint64_t> free_disk_space(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes, not f_bsize. Both are widened first so that the
  // product cannot overflow a narrower type.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::expected<MediaPrograms, std::string> media_programs_from(
    const std::expected<fs::path, std::string>& runtime_dir, const MediaPrograms& system) {
  if (runtime_dir) {
    return MediaPrograms{*runtime_dir / render::RUNTIME_FFMPEG,
                         *runtime_dir / render::RUNTIME_FFPROBE};
  }
  // Both programs must be there, so the pair is never mixed from the runtime and the system.
  if (render::is_regular_file_following_links(system.ffmpeg) &&
      render::is_regular_file_following_links(system.ffprobe)) {
    return system;
  }
  return std::unexpected(runtime_dir.error());
}

std::expected<MediaPrograms, std::string> media_programs() {
  return media_programs_from(render::render_runtime_dir(),
                             {fs::path(SYSTEM_FFMPEG), fs::path(SYSTEM_FFPROBE)});
}

std::optional<std::uint64_t> work_file_size(const fs::path& root, const MediaKey& key) {
  auto root_fd = open_cache_root(root);
  if (!root_fd) return std::nullopt;
  // The path is built without the root and opened relative to the root's descriptor. The size then
  // comes from the file actually opened.
  auto opened = core::open_regular_at(root_fd->get(), work_file_path({}, key).native());
  if (!opened) return std::nullopt;
  return static_cast<std::uint64_t>(opened->status.st_size);
}

// The caller holds a permit and calls again while work remains; `probe` belongs to the whole job,
// so a proxy pass after an analysis reuses it.
std::expected<void, std::string> native_media_process_item(
    MediaService& service, const fs::path& work_file, const MediaKey& key, const std::string& url,
    const MediaJobCancel& cancel, bool analysis_needed, std::optional<ProbeResult>& probe) {
  auto programs = media_programs();
  if (!programs) return std::unexpected(std::move(programs.error()));
  if (!work_file_size(service.root, key)) {
    if (auto downloaded = download_source(service, work_file, key, url, cancel, analysis_needed);
        !downloaded) {
      return downloaded;
    }
  }
  if (!probe) {
    std::expected<ProbeResult, std::string> probed;
    try {
      probed = service.app.runtime().run_blocking(
          [&] { return run_ffprobe(programs->ffprobe, work_file); });
    } catch (...) {
      return std::unexpected(std::string("probe interrupted"));
    }
    if (!probed) return std::unexpected(std::move(probed.error()));
    // Filled only on success, so a later pass after a failed probe tries again.
    probe = *probed;
  }
  // One kind of work per pass: a proxy that is also wanted waits for the next pass, which takes
  // its permit from the proxy slots.
  if (analysis_needed) {
    return analyze_media(service, key, work_file, programs->ffmpeg, *probe, cancel);
  }
  return proxy_pass(service, *programs, work_file, key, cancel, *probe);
}

}  // namespace velmo::native_media
