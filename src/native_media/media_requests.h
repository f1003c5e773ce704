#pragma once
// What the page asks of the media table as a whole: cancelling media and the overview.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "ipc/command_error.h"
#include "native_media/media_records.h"
#include "native_media/media_settings.h"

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

}  // namespace velmo::native_media
