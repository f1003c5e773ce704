#pragma once
// Media keys, the record of one media that the page sees, and the in-memory entry behind it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/cancel_flag.h"
#include "core/json.h"
#include "native_media/analysis_meta.h"
#include "url/url.h"

namespace velmo::ipc {
class App;
}

namespace velmo::native_media {

class MediaService;

// 64 lower-case hex digits: BLAKE3 of the media key source.
using MediaKey = std::string;

// scheme "://" host (ASCII lower-cased) [":" port, only when not the default] path; no query,
// no fragment.
std::string media_key_source(const url::Url& url);
MediaKey media_key(const url::Url& url);

// The state of one phase: idle, queued, running (progress), ready, skipped, failed (error).
struct MediaJobState {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Queued {
    bool operator==(const Queued&) const = default;
  };
  struct Running {
    double progress = 0;
    bool operator==(const Running&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Skipped {
    bool operator==(const Skipped&) const = default;
  };
  struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Idle, Queued, Running, Ready, Skipped, Failed> value;

  static MediaJobState idle() { return {Idle{}}; }
  static MediaJobState queued() { return {Queued{}}; }
  static MediaJobState running(double progress) { return {Running{progress}}; }
  static MediaJobState ready() { return {Ready{}}; }
  static MediaJobState skipped() { return {Skipped{}}; }
  static MediaJobState failed(std::string error) { return {Failed{std::move(error)}}; }
  bool is_queued_or_running() const {
    return std::holds_alternative<Queued>(value) || std::holds_alternative<Running>(value);
  }
  bool operator==(const MediaJobState&) const = default;
};

struct MediaAsset {
  MediaKey key;
  std::string source;
  MediaJobState proxy;
  MediaJobState analysis;
  std::optional<std::string> proxy_path;
  std::optional<AnalysisMeta> meta;
  std::optional<std::string> encoder;
  bool operator==(const MediaAsset&) const = default;
};

core::Json serialize_media_job_state(const MediaJobState& state);
// All seven keys in order, absent values as null.
core::Json serialize_media_asset(const MediaAsset& asset);

// Shared by the entry, its job and the job's steps; its token wakes a download that waits on a
// silent peer.
using MediaJobCancel = std::shared_ptr<core::CancelFlag>;
inline MediaJobCancel new_media_job_cancel() {
  return std::make_shared<core::CancelFlag>();
}

struct MediaAssetEntry {
  MediaAsset asset;
  std::string url;  // as the page sent it, query included
  MediaJobCancel cancel = new_media_job_cancel();
  bool proxy_wanted = false;
  bool job_active = false;
  // A request came while a cancelled job was still ending: that job starts a new one. A later
  // cancellation withdraws it.
  bool restart_wanted = false;
};

// "native-media:update" with the record to every web view; failures are dropped.
void emit_native_media_update(ipc::App& app, const MediaAsset& asset);

// A copy of a record taken under the assets lock right after it changed, with the number of that
// change among all changes of the service.
struct MediaUpdate {
  MediaAsset asset;
  std::uint64_t change = 0;
};

// Sends the events of each key in the order its record changed, whichever threads made the
// changes: a copy is numbered under the assets lock, and one that comes after a later copy of
// its key has left is dropped, since the page holds the newer record by then. The sending itself
// is serialised, so listeners of the event must not change a record.
class MediaUpdateOrder {
 public:
  explicit MediaUpdateOrder(ipc::App& app) : app_(app) {}

  // With the assets lock held.
  MediaUpdate take(const MediaAsset& asset);
  // After the lock is released.
  void emit(const MediaUpdate& update);

 private:
  ipc::App& app_;
  std::atomic<std::uint64_t> changes_{0};
  std::mutex sent_mutex_;
  std::map<MediaKey, std::uint64_t> sent_;  // the last change sent, per key
};

// Larger analysis records count as unreadable: one is a few hundred bytes.
inline constexpr std::size_t kLongestRecordFile = 65536;

// The first record of a key, from what the cache holds (regular files beneath the root only);
// touches the key's files so they stay young for the trim. Never fails.
MediaAsset load_cached_asset(const MediaService& service, const MediaKey& key,
                             const std::string& source);

// The encoders a proxy may be made with: the hardware ones in the order the engine's probe
// numbers them, then the software one that is always tried last.
enum class ProxyEncoder : std::uint8_t {
  h264_nvenc,
  h264_qsv,
  h264_amf,
  h264_videotoolbox,
  libx264
};

// FFmpeg's name of the encoder, also the record's "encoder".
std::string_view proxy_encoder_name(ProxyEncoder encoder);

// Changes the key's record under the assets lock and emits a copy once the lock is released, in
// the order of the key's changes; nothing when the lock is poisoned or the key has no entry.
void update_media_asset(MediaService& service, const MediaKey& key,
                        const std::function<void(MediaAsset&)>& change);

void mark_proxy_ready(MediaService& service, const MediaKey& key, std::string proxy_path,
                      ProxyEncoder encoder);
void mark_analysis_ready(MediaService& service, const MediaKey& key, AnalysisMeta meta);

}  // namespace velmo::native_media
