/*
 * Derives cache keys from URLs, turns media records into JSON, rebuilds a record from the cache
 * and changes live ones. Every change here goes through update_and_emit, which edits and numbers
 * the record under the assets lock and sends the copy after releasing it. MediaUpdateOrder then
 * compares that number with the last one sent for the key and drops a copy that has been
 * overtaken.
 */
#include "native_media/media_records.h"

#include "core/blake3_hash.h"
#include "core/own_files.h"
#include "core/text.h"
#include "ipc/app.h"
#include "ipc/events.h"
#include "native_media/cache_paths.h"
#include "native_media/media_service.h"
#include "native_media/scheme_server.h"

namespace velmo::native_media {

namespace fs = std::filesystem;
using core::Json;

// URLs that differ only in query or fragment give the same text, and so share one key and one set
// of cache files. The path keeps its case, unlike the host. Any change to this text gives existing
// media new keys and leaves their cached files unmatched.
std::string media_key_source(const url::Url& url) {
  std::string source(url.scheme());
  source += "://";
  source += core::ascii_lowercase(url.hostname());
  // The parser already drops a port that is the scheme's default.
  if (!url.port().empty()) {
    source += ':';
    source += url.port();
  }
  source += url.pathname();
  return source;
}

MediaKey media_key(const url::Url& url) {
  return core::blake3_hex(media_key_source(url));
}

Json serialize_media_job_state(const MediaJobState& state) {
  using S = MediaJobState;
  // Each alternative needs its own branch: a state without one would reach the end of a lambda
  // that has to return a Json.
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, S::Idle>) return Json{{"state", "idle"}};
        if constexpr (std::is_same_v<T, S::Queued>) return Json{{"state", "queued"}};
        if constexpr (std::is_same_v<T, S::Running>) {
          return Json{{"state", "running"}, {"progress", v.progress}};
        }
        if constexpr (std::is_same_v<T, S::Ready>) return Json{{"state", "ready"}};
        if constexpr (std::is_same_v<T, S::Skipped>) return Json{{"state", "skipped"}};
        if constexpr (std::is_same_v<T, S::Failed>) {
          return Json{{"state", "failed"}, {"error", v.error}};
        }
      },
      state.value);
}

Json serialize_media_asset(const MediaAsset& asset) {
  auto text_or_null = [](const std::optional<std::string>& v) -> Json {
    return v ? Json(*v) : Json(nullptr);
  };
  return Json{{"key", asset.key},
              {"source", asset.source},
              {"proxy", serialize_media_job_state(asset.proxy)},
              {"analysis", serialize_media_job_state(asset.analysis)},
              {"proxyPath", text_or_null(asset.proxy_path)},
              {"meta", asset.meta ? serialize_analysis_meta(*asset.meta) : Json(nullptr)},
              {"encoder", text_or_null(asset.encoder)}};
}

void emit_native_media_update(ipc::App& app, const MediaAsset& asset) {
  (void)app.events().emit(ipc::event::native_media_update, host::EventTarget::all(),
                          serialize_media_asset(asset));
}

MediaUpdate MediaUpdateOrder::take(const MediaAsset& asset) {
  // fetch_add returns the old count, so the first change is number 1 and 0 stays free for "nothing
  // sent yet". Relaxed order is enough because callers hold the assets lock, which already orders
  // the changes.
  return {asset, changes_.fetch_add(1, std::memory_order_relaxed) + 1};
}

void MediaUpdateOrder::emit(const MediaUpdate& update) {
  // Held while sending: a newer copy checked after this one must also leave after it.
  std::lock_guard lock(sent_mutex_);
  // A key seen for the first time gets 0 here, which is below every change number.
  std::uint64_t& sent = sent_[update.asset.key];
  // If changes 7 and 8 of a key arrive as 8 then 7, sent is already 8 and 7 is dropped. The
  // numbers run across all keys, so gaps within one key are normal.
  if (update.change < sent) return;
  sent = update.change;
  emit_native_media_update(app_, update.asset);
}

namespace {

std::optional<AnalysisMeta> cached_analysis(int root_fd, const MediaKey& key) {
  // The empty root makes the path relative, to be opened beneath root_fd.
  const auto text =
      core::read_own_file(root_fd, analysis_json_path({}, key).native(), kLongestRecordFile);
  if (!text) return std::nullopt;
  auto meta = read_analysis_meta(*text);
  // A record of any other version counts as absent, which leaves the analysis idle.
  if (!meta || meta->version != 1) return std::nullopt;
  return meta;
}

}  // namespace

MediaAsset load_cached_asset(const MediaService& service, const MediaKey& key,
                             const std::string& source) {
  const fs::path& root = service.root;
  // Starts with both phases idle and raises them only for what is found, so an unreadable cache
  // root gives a plain new record. The encoder stays empty even when a proxy exists, as nothing
  // read here names it.
  MediaAsset asset{key, source, MediaJobState::idle(), MediaJobState::idle(), {}, {}, {}};
  auto root_fd = open_cache_root(root);
  if (!root_fd) return asset;
  asset.meta = cached_analysis(root_fd->get(), key);
  bool has_proxy = false;
  // Size and touch both use the descriptor just opened, so they concern the same file even if the
  // path is replaced meanwhile. An empty file does not count as a proxy.
  if (auto proxy = core::open_regular_at(root_fd->get(), proxy_path({}, key).native())) {
    has_proxy = proxy->status.st_size > 0;
    touch_file(proxy->fd.get());
  }
  for (const fs::path& file :
       {analysis_json_path({}, key), sprite_path({}, key), peaks_path({}, key)}) {
    touch_file(root_fd->get(), file);
  }
  if (asset.meta) asset.analysis = MediaJobState::ready();
  if (has_proxy) {
    asset.proxy = MediaJobState::ready();
    // Here the path is built on the real root, since it goes out in the record instead of being
    // opened beneath root_fd.
    asset.proxy_path = cache_url_path(root, proxy_path(root, key));
  } else if (asset.meta && !asset.meta->has_video) {
    // Without a picture there is nothing to make a proxy of, so an audio source is skipped instead
    // of looking as if a proxy were still due.
    asset.proxy = MediaJobState::skipped();
  }
  return asset;
}

namespace {

// Changes the key's record under the assets lock and emits a copy after releasing it, in the
// order of the key's changes; nothing when the lock is poisoned or the key has no entry.
template <class Change>
void update_and_emit(MediaService& service, const MediaKey& key, Change change) {
  // Declared outside the block so that the copy outlives the lock; the event is then sent without
  // holding up other users of the table.
  MediaUpdate update;
  {
    auto assets = service.assets.lock();
    if (!assets) return;
    auto it = (*assets)->find(key);
    if (it == (*assets)->end()) return;
    change(it->second.asset);
    // The number must be taken in the same hold of the lock as the change, or two threads could
    // number their copies in the wrong order.
    update = service.updates.take(it->second.asset);
  }
  service.updates.emit(update);
}

}  // namespace

void update_media_asset(MediaService& service, const MediaKey& key,
                        const std::function<void(MediaAsset&)>& change) {
  update_and_emit(service, key, change);
}

std::string_view proxy_encoder_name(ProxyEncoder encoder) {
  // There is no default case, so a compiler can warn when a new encoder lacks a name.
  switch (encoder) {
    case ProxyEncoder::h264_nvenc:
      return "h264_nvenc";
    case ProxyEncoder::h264_qsv:
      return "h264_qsv";
    case ProxyEncoder::h264_amf:
      return "h264_amf";
    case ProxyEncoder::h264_videotoolbox:
      return "h264_videotoolbox";
    case ProxyEncoder::libx264:
      break;
  }
  return "libx264";
}

void mark_proxy_ready(MediaService& service, const MediaKey& key, std::string proxy_path,
                      ProxyEncoder encoder) {
  // State, path and encoder change in one step, so no event shows a ready proxy without its path.
  // Moving from the captured path is fine because the change runs at most once.
  update_and_emit(service, key, [&](MediaAsset& asset) {
    asset.proxy = MediaJobState::ready();
    asset.proxy_path = std::move(proxy_path);
    asset.encoder = std::string(proxy_encoder_name(encoder));
  });
}

void mark_analysis_ready(MediaService& service, const MediaKey& key, AnalysisMeta meta) {
  update_and_emit(service, key, [&](MediaAsset& asset) {
    asset.analysis = MediaJobState::ready();
    // has_video has to be read before meta is moved away on the next line.
    if (!meta.has_video) asset.proxy = MediaJobState::skipped();
    asset.meta = std::move(meta);
  });
}

}  // namespace velmo::native_media
