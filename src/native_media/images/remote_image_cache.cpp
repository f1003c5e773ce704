/*
 * Serves remote images from a folder of flat files, fetching and storing one when the folder has
 * no usable copy. A request passes the URL policy, is reduced to a key and then to a hashed file
 * name, and is answered from that file if it holds bytes. Otherwise the fetched body is written
 * there and returned. A process-wide counter of stores decides when a trim is queued in the
 * background.
 */
#include "native_media/images/remote_image_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "backend/url_policy.h"
#include "core/cache_eviction.h"
#include "core/own_files.h"
#include "core/runtime.h"
#include "core/temp_files.h"
#include "core/text.h"
#include "native_media/media_service.h"

namespace velmo::native_media {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint32_t> g_stores{0};

// Each byte is XORed in before the multiply, which wraps modulo 2^64. The caller passes the
// starting hash, so the same bytes can give two different results.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash) {
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

bool is_image_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view v = *content_type;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  constexpr std::string_view kPrefix = "image/";
  return core::ascii_lowercase(v.substr(0, kPrefix.size())) == kPrefix;
}

std::string remote_image_cache_key(const url::Url& url) {
  std::string key(url.scheme());
  key += "://";
  key += url.hostname();
  key += url.pathname();
  return key;
}

// The second seed is the first with its 32-bit halves swapped. 32 digits, ".img" and the
// terminator take 37 of the 40 bytes.
std::string remote_image_cache_file_name(std::string_view key) {
  char name[40];
  std::snprintf(name, sizeof name, "%016llx%016llx.img",
                static_cast<unsigned long long>(fnv1a(key, 0xcbf29ce484222325ULL)),
                static_cast<unsigned long long>(fnv1a(key, 0x84222325cbf29ce4ULL)));
  return name;
}

std::optional<std::vector<std::uint8_t>> read_remote_image_cache_file(const fs::path& path) {
  auto dir = core::open_own_folder(path.parent_path());
  if (!dir) return std::nullopt;
  // Nothing stored is larger than a fetch may be.
  return core::read_own_file<std::vector<std::uint8_t>>(dir->get(), path.filename().native(),
                                                        kRemoteImageCacheItemLimit);
}

bool count_remote_image_cache_store() {
  // fetch_add returns the count before this store, so the 64th store sees 63 and yields true. The
  // counter wraps at 2^32, a multiple of 64, which keeps the rhythm.
  return g_stores.fetch_add(1) % kStoresBetweenTrims == kStoresBetweenTrims - 1;
}

void trim_remote_image_cache(const fs::path& folder, std::uint64_t target) {
  auto dir = core::open_own_folder(folder);
  if (!dir) return;
  core::trim_folder(
      dir->get(),
      [](std::string_view name) {
        const auto dot = name.rfind('.');
        return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "img" &&
               core::is_valid_utf8(name);
      },
      target);
}

std::expected<std::vector<std::uint8_t>, ipc::CommandError> cached_remote_image(
    core::Runtime& runtime, const backend::HostAllowList& allow,
    const std::optional<fs::path>& cache_dir, const std::string& url) {
  // The policy is checked before the cache is read, so a stored copy is not served for a URL that
  // the allow list refuses.
  auto parsed = backend::check_url_policy(allow, url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!cache_dir) {
    return std::unexpected(ipc::make_error(ipc::ErrorCode::io, "no cache directory"));
  }
  const fs::path folder = *cache_dir / kRemoteImageCacheFolder;
  const fs::path file = folder / remote_image_cache_file_name(remote_image_cache_key(*parsed));

  // An empty file counts as a miss and is fetched again.
  if (auto held = read_remote_image_cache_file(file); held && !held->empty())
    return std::move(*held);
  auto response =
      backend::fetch_with_policy(allow, url, kRemoteImageCacheItemLimit, is_image_content_type);
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = backend::read_body_capped(*response, kRemoteImageCacheItemLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  // Storing is best effort: if the folder or the write fails, the image is still returned. The &&
  // order counts a store only after its file is in place.
  auto dir = core::open_own_folder(folder, {.make = true, .replace_other = true});
  if (dir && core::replace_file_at(dir->get(), file.filename(), *body, media_file_replace(file)) &&
      count_remote_image_cache_store()) {
    // The folder is captured by copy because the task can outlive this call.
    runtime.spawn_blocking([folder] { trim_remote_image_cache(folder); });
  }
  return std::move(*body);
}

}  // namespace velmo::native_media
