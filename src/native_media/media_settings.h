#pragma once
// The media engine's settings and how the page's argument is read.

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "ipc/command_error.h"

namespace velmo::ipc {
class App;
}

namespace velmo::native_media {

inline constexpr std::uint64_t kDefaultMaxCacheBytes = 5368709120ULL;  // 5 GiB
inline constexpr std::uint64_t kMinCacheBytes = 536870912ULL;          // 512 MiB
inline constexpr std::uint64_t kMaxCacheBytes = 536870912000ULL;       // 500 GiB
// Larger settings files count as unreadable: the file is two values.
inline constexpr std::size_t kLongestSettingsFile = 65536;

struct Settings {
  bool proxies_enabled = true;
  std::uint64_t max_cache_bytes = kDefaultMaxCacheBytes;
  bool operator==(const Settings&) const = default;
};

// An object {"proxiesEnabled", "maxCacheBytes"} (each optional and at most once, others ignored)
// or an array of at most those two values in that order.
std::expected<Settings, std::string> parse_settings(const core::Json& value);
std::expected<std::any, std::string> read_settings_argument(const core::Json& value);

// Into 512 MiB .. 500 GiB.
std::uint64_t clamp_max_cache_bytes(std::uint64_t bytes);

// {"proxiesEnabled":…,"maxCacheBytes":…}, compact.
core::Json serialize_media_settings(std::uint64_t max_cache_bytes, bool proxies_enabled);

// The settings file's four lines: "{", the two members indented by two spaces, "}"; no final
// line feed.
std::string settings_file_text(const Settings& settings);

// The settings file read by the rules of the argument, anything but white space after the value
// refused, the limit clamped; the defaults for a file that is missing, unreadable or refused.
// Never fails.
Settings load_media_settings(const std::filesystem::path& path);

class MediaService;
// A copy of the service's settings; the defaults when their lock is poisoned.
Settings media_settings_snapshot(MediaService& service);

// Stores the asked settings, the limit clamped: the file first (memory never holds values the
// file does not), then the service's copy. Switching proxies off withdraws every proxy wish and
// cancels the proxy jobs that are queued or running; then the cache is trimmed on the blocking
// pool. Answers what was stored. Errors: the service's, io "settings could not be saved: <os
// error>", io "settings unavailable".
std::expected<Settings, ipc::CommandError> change_media_settings(ipc::App& app,
                                                                 const Settings& asked);

}  // namespace velmo::native_media
