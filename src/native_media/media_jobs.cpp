#include "native_media/media_jobs.h"

#include <unistd.h>

#include "backend/url_policy.h"
#include "core/runtime.h"
#include "core/text.h"
#include "ipc/app.h"
#include "native_media/cache_paths.h"
#include "native_media/media_job_steps.h"
#include "native_media/media_service.h"
#include "native_media/media_settings.h"

namespace velmo::native_media {

namespace fs = std::filesystem;

namespace {

// The two decisions of a request or a pass.
struct Needs {
  bool analysis = false;
  bool proxy = false;
};

bool is_idle_or_queued(const MediaJobState& state) {
  return std::holds_alternative<MediaJobState::Idle>(state.value) ||
         std::holds_alternative<MediaJobState::Queued>(state.value);
}

Needs needs_of(const MediaAsset& asset, bool proxy_wanted, bool proxies_enabled) {
  const bool has_video = !asset.meta || asset.meta->has_video;
  return {is_idle_or_queued(asset.analysis),
          proxies_enabled && proxy_wanted && has_video && is_idle_or_queued(asset.proxy)};
}

// With the assets lock held: queues what is needed under a fresh cancel token and marks the job
// active. False when nothing is needed.
bool start_job_locked(MediaAssetEntry& entry, bool proxies_enabled) {
  const Needs needs = needs_of(entry.asset, entry.proxy_wanted, proxies_enabled);
  if (!needs.analysis && !needs.proxy) return false;
  entry.job_active = true;
  entry.cancel = new_media_job_cancel();
  if (needs.analysis) entry.asset.analysis = MediaJobState::queued();
  if (needs.proxy) entry.asset.proxy = MediaJobState::queued();
  return true;
}

void spawn_job(std::shared_ptr<MediaService> service, MediaKey key) {
  auto& runtime = service->app.runtime();
  runtime.spawn([service = std::move(service), key = std::move(key)]() mutable {
    run_media_job(std::move(service), std::move(key));
  });
}

void remove_work_files(const fs::path& root, const fs::path& work_file) {
  auto work = open_cache_folder(root, kWorkFolder);
  if (!work) return;
  for (const fs::path& file : {work_file, part_path(work_file)}) {
    ::unlinkat(work->get(), file.filename().c_str(), 0);
  }
}

// Idle, queued or running: what a failed pass may still change.
bool is_unfinished(const MediaJobState& state) {
  return std::holds_alternative<MediaJobState::Idle>(state.value) || state.is_queued_or_running();
}

// The job's end. Its work files go first, before anyone can start another job of the key. Then,
// under the lock requests take, the needs are looked at once more together with clearing
// `job_active`: a request that came after the job's last pass began found the job active and only
// left its wish, which a new job carries out. A cancelled job starts one only for a request that
// came after the cancellation.
void end_job(const std::shared_ptr<MediaService>& service, const MediaKey& key,
             const fs::path& work_file) {
  remove_work_files(service->root, work_file);
  const bool proxies_enabled = media_settings_snapshot(*service).proxies_enabled;
  MediaUpdate update;
  bool restart = false;
  {
    auto assets = service->assets.lock();
    if (!assets) return;
    auto it = (*assets)->find(key);
    if (it == (*assets)->end()) return;
    MediaAssetEntry& entry = it->second;
    // Judged as the job's own pass start judges, before its unfinished phases are reset.
    const Needs left = needs_of(entry.asset, entry.proxy_wanted, proxies_enabled);
    const bool needed = !entry.cancel->cancelled() && (left.analysis || left.proxy);
    entry.job_active = false;
    if (entry.asset.analysis.is_queued_or_running()) entry.asset.analysis = MediaJobState::idle();
    if (entry.asset.proxy.is_queued_or_running()) entry.asset.proxy = MediaJobState::idle();
    if (std::exchange(entry.restart_wanted, false) || needed) {
      restart = start_job_locked(entry, proxies_enabled);
    }
    update = service->updates.take(entry.asset);
  }
  // Sent before the new job can change the record again.
  service->updates.emit(update);
  if (restart) spawn_job(service, key);
}

}  // namespace

bool is_media_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return true;
  const std::string type = core::ascii_lowercase(core::trim_white_space(*content_type));
  if (type.starts_with("text/")) return false;
  return type.find("json") == std::string::npos;
}

std::expected<url::Url, ipc::CommandError> check_media_url(backend::ApiOrigins& origins,
                                                           std::string_view url_text) {
  auto list = backend::media_host_allow_list(origins);
  if (!list) return std::unexpected(ipc::make_error(ipc::ErrorCode::io, list.error()));
  return backend::check_url_policy(*list, url_text);
}

std::expected<MediaAsset, ipc::CommandError> request_media(backend::ApiOrigins& origins,
                                                           ipc::App& app, std::string_view url_text,
                                                           bool proxy) {
  auto url = check_media_url(origins, url_text);
  if (!url) return std::unexpected(std::move(url.error()));
  auto service = media_service(app);
  if (!service) return std::unexpected(std::move(service.error()));
  const MediaKey key = media_key(*url);
  const std::string source = media_key_source(*url);
  const bool proxies_enabled = media_settings_snapshot(**service).proxies_enabled;

  // The cache is read before the assets lock is taken, never under it: a file there may be slow
  // or of another program's making, and the lock serves the main thread too.
  bool known = false;
  {
    auto assets = (*service)->assets.lock();
    if (!assets) return load_cached_asset(**service, key, source);
    known = (*assets)->contains(key);
  }
  std::optional<MediaAsset> cached;
  if (!known) cached = load_cached_asset(**service, key, source);

  MediaUpdate update;
  bool started = false;
  {
    auto assets = (*service)->assets.lock();
    if (!assets) return cached ? *cached : load_cached_asset(**service, key, source);
    auto it = (*assets)->find(key);
    // Entries are never removed, so a key not known a moment ago has its record read by now.
    if (it == (*assets)->end()) {
      MediaAssetEntry entry;
      entry.asset = std::move(*cached);
      it = (*assets)->emplace(key, std::move(entry)).first;
    }
    MediaAssetEntry& entry = it->second;
    entry.url = std::string(url_text);
    if (proxy) entry.proxy_wanted = true;
    if (!entry.job_active) {
      started = start_job_locked(entry, proxies_enabled);
    } else if (entry.cancel->cancelled()) {
      // The running job is only winding down; it starts the asked work when it ends.
      entry.restart_wanted = true;
    }
    update = (*service)->updates.take(entry.asset);
  }
  if (started) {
    // The queued record leaves before the job can run: a job that fails at once would otherwise
    // see its failed record overtaken by this older one.
    (*service)->updates.emit(update);
    spawn_job(*service, key);
  }
  return std::move(update.asset);
}

void run_media_job(std::shared_ptr<MediaService> service, MediaKey key) {
  const fs::path work_file = work_file_path(service->root, key);
  std::optional<ProbeResult> probe;
  for (;;) {
    std::string url;
    MediaJobCancel cancel;
    bool proxy_wanted = false;
    MediaAsset asset;
    {
      auto assets = service->assets.lock();
      if (!assets) break;
      auto it = (*assets)->find(key);
      if (it == (*assets)->end()) break;
      url = it->second.url;
      cancel = it->second.cancel;
      proxy_wanted = it->second.proxy_wanted;
      asset = it->second.asset;
    }
    const Needs needs =
        needs_of(asset, proxy_wanted, media_settings_snapshot(*service).proxies_enabled);
    if ((!needs.analysis && !needs.proxy) || cancel->cancelled()) break;

    core::FifoSemaphore& slots = needs.analysis ? service->analysis_slots : service->proxy_slots;
    auto permit = slots.acquire({});
    if (!permit || cancel->cancelled()) break;

    auto result =
        native_media_process_item(*service, work_file, key, url, cancel, needs.analysis, probe);
    if (result) continue;

    const bool cancelled = cancel->cancelled();
    // Looked at before the lock is taken: no file work under it.
    const bool downloaded = !cancelled && work_file_size(service->root, key).has_value();
    std::optional<MediaUpdate> update;
    {
      auto assets = service->assets.lock();
      if (assets) {
        auto it = (*assets)->find(key);
        if (it != (*assets)->end()) {
          MediaAsset& record = it->second.asset;
          const MediaJobState outcome =
              cancelled ? MediaJobState::idle() : MediaJobState::failed(result.error());
          if (needs.analysis) {
            if (is_unfinished(record.analysis)) {
              record.analysis = outcome;
            }
            if (!cancelled && !downloaded && is_unfinished(record.proxy)) {
              record.proxy = outcome;
            }
          } else if (is_unfinished(record.proxy)) {
            record.proxy = outcome;
          }
          update = service->updates.take(record);
        }
      }
    }
    if (update) service->updates.emit(*update);
    if (cancelled) break;
  }
  end_job(service, key, work_file);
}

}  // namespace velmo::native_media
