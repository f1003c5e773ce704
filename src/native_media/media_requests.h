#pragma once
// What the page asks of the media table and the cache: cancelling media, the overview, a media's
// peaks and clearing the cache.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "ipc/command_error.h"
#include "native_media/cache_trim.h"
#include "native_media/media_records.h"
#include "native_media/media_settings.h"

namespace velmo::ipc {
class App;
}

namespace velmo::native_media {

class MediaService;

struct MediaOverview {
  std::vector<MediaAsset> assets;
  Settings settings;
  std::uint64_t cache_bytes = 0;
};

// {"assets":[…],"settings":{…},"cacheBytes":…}
core::Json serialize_media_overview(const MediaOverview& overview);

// The records of every entry (none when their lock is poisoned), the settings and the counted
// size of the cache.
MediaOverview media_overview(MediaService& service);

// Withdraws the proxy wish and sets the cancel flag of that media's entry, or of every entry
// without a URL. invalid_url "not a valid URL" when the text does not parse.
std::expected<void, ipc::CommandError> cancel_media(MediaService& service,
                                                    const std::optional<std::string>& url);

// The bytes of the key's peaks file, read on the blocking pool. invalid_key "not a media key",
// the service's errors, not_found "no peaks for this media" when the file cannot be read or the
// job that reads it does not complete.
std::expected<std::vector<std::uint8_t>, ipc::CommandError> read_media_peaks(ipc::App& app,
                                                                             std::string_view key);

// Deletes every media the service holds no record of, on the blocking pool. The service's errors,
// io "clearing was interrupted" when that job does not complete.
std::expected<MediaClearResult, ipc::CommandError> clear_media_cache(ipc::App& app);

}  // namespace velmo::native_media
