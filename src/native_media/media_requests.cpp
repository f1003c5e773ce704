/*
 * Serves requests about the media table and the cache folder. The overview and the cancelling work
 * on a service they are given, while reading peaks and clearing look it up from the app and pass
 * its errors on. Those two also turn exceptions from their work into command errors, so the page
 * gets an answer instead of a throw.
 */
#include "native_media/media_requests.h"

#include <exception>

#include "core/own_files.h"
#include "core/runtime.h"
#include "ipc/app.h"
#include "native_media/cache_paths.h"
#include "native_media/cache_trim.h"
#include "native_media/media_analysis.h"
#include "native_media/media_service.h"
#include "url/url.h"

namespace velmo::native_media {

core::Json serialize_media_overview(const MediaOverview& overview) {
  core::Json assets = core::Json::array();
  for (const auto& asset : overview.assets) assets.push_back(serialize_media_asset(asset));
  return core::Json{{"assets", std::move(assets)},
                    {"settings", serialize_media_settings(overview.settings.max_cache_bytes,
                                                          overview.settings.proxies_enabled)},
                    {"cacheBytes", overview.cache_bytes}};
}

MediaOverview media_overview(MediaService& service) {
  MediaOverview overview;
  // The guard lives only as long as this if, so the records are copied under the lock and the
  // folder scan below runs without it. A poisoned lock still leaves settings and size filled in.
  if (auto assets = service.assets.lock()) {
    for (const auto& [key, entry] : **assets) overview.assets.push_back(entry.asset);
  }
  overview.settings = media_settings_snapshot(service);
  // The size is counted afresh from the folder on each call, as the sum of the groups' totals.
  for (const auto& [key, group] : scan_media_cache(service.root)) {
    overview.cache_bytes += group.total_bytes;
  }
  return overview;
}

std::expected<void, ipc::CommandError> cancel_media(MediaService& service,
                                                    const std::optional<std::string>& url) {
  // The URL is parsed before the lock is taken, so a bad one changes nothing. An empty key stands
  // for every entry.
  std::optional<MediaKey> key;
  if (url) {
    const auto parsed = url::parse(*url);
    if (!parsed)
      return std::unexpected(ipc::make_error(ipc::ErrorCode::invalid_url, "not a valid URL"));
    key = media_key(*parsed);
  }
  auto assets = service.assets.lock();
  if (!assets) return {};
  for (auto& [entry_key, entry] : **assets) {
    // The match is by key, so a URL with another query cancels the same media. A key without an
    // entry matches nothing and still succeeds.
    if (key && entry_key != *key) continue;
    entry.proxy_wanted = false;
    // A request that came while the job was winding down is withdrawn with it.
    entry.restart_wanted = false;
    // The flag is shared with the entry's job, which is how the job learns of it. The record's
    // states are not changed here and no event is sent.
    entry.cancel->cancel();
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, ipc::CommandError> read_media_peaks(ipc::App& app,
                                                                             std::string_view key) {
  // Checked first because the key becomes part of a file name.
  if (!is_media_key(key)) {
    return std::unexpected(ipc::make_error(ipc::ErrorCode::invalid_key, "not a media key"));
  }
  auto service = media_service(app);
  if (!service) return std::unexpected(std::move(service.error()));
  const std::filesystem::path root = (*service)->root;
  auto no_peaks = [] {
    return std::unexpected(ipc::make_error(ipc::ErrorCode::not_found, "no peaks for this media"));
  };
  try {
    // The lambda captures by reference, which works because this call waits for its result.
    auto bytes =
        (*service)->app.runtime().run_blocking([&]() -> std::optional<std::vector<std::uint8_t>> {
          auto root_fd = open_cache_root(root);
          if (!root_fd) return std::nullopt;
          return core::read_own_file<std::vector<std::uint8_t>>(
              root_fd->get(), peaks_path({}, key).native(), kLongestPeaksFile);
        });
    // A cache root that cannot be opened and a peaks file that cannot be read both end here as
    // not_found.
    if (!bytes) return no_peaks();
    return std::move(*bytes);
  } catch (const std::exception&) {
    return no_peaks();  // the job did not complete: out of memory, or no thread to run it
  }
}

std::expected<MediaClearResult, ipc::CommandError> clear_media_cache(ipc::App& app) {
  auto service = media_service(app);
  if (!service) return std::unexpected(std::move(service.error()));
  // Errors from looking up the service have already been returned, so io stands only for an
  // exception from the clearing itself.
  try {
    return clear_media_cache_task(std::move(*service));
  } catch (const std::exception&) {
    return std::unexpected(ipc::make_error(ipc::ErrorCode::io, "clearing was interrupted"));
  }
}

}  // namespace velmo::native_media
