/*
 * Turns the URI of a media request into the path of a cache file and names its content type.
 * media_uri_path cuts out the path, resolve_media_route matches it against the three known
 * folders, and media_content_type goes by the file's extension. Nothing here touches the disk, so
 * a resolved path says nothing about whether the file exists.
 */
#include "native_media/media_routes.h"

#include <limits>

#include "native_media/cache_paths.h"

namespace velmo::native_media {

namespace fs = std::filesystem;

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  // One leading "+" is accepted; "+" alone and "++5" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value cannot wrap. 18446744073709551615 still passes; with a
    // final 6 the limit falls to 1844674407370955160, one below value, and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The path is put together from a checked key, a checked number and a fixed set of extensions, so
// no free text from the request reaches the file name.
std::optional<fs::path> resolve_media_route(const fs::path& root, std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view folder = path.substr(0, slash);
  const std::string_view rest = path.substr(slash + 1);
  // The name splits at its last dot. Further dots or slashes stay in the stem, where the key test
  // refuses them.
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view stem = rest.substr(0, dot);
  const std::string_view ext = rest.substr(dot + 1);

  if (folder == kSpriteRouteFolder) {
    if (ext != "jpg" || !is_media_key(stem)) return std::nullopt;
    return sprite_path(root, stem);
  }
  if (folder == "proxy") {
    if (ext != "mp4" || !is_media_key(stem)) return std::nullopt;
    return proxy_path(root, stem);
  }
  if (folder == "image") {
    if (ext != "jpg" && ext != "png") return std::nullopt;
    // A key is hex digits only, so the first dash ends it. A second dash lands in the edge text
    // and fails as a non-digit.
    const auto dash = stem.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view key = stem.substr(0, dash);
    const std::string_view edge_text = stem.substr(dash + 1);
    if (edge_text.empty()) return std::nullopt;
    const auto edge = parse_decimal_u64(edge_text);
    // Keeps the cast to 32 bits below lossless.
    if (!edge || *edge > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (!is_media_key(key)) return std::nullopt;
    if (*edge < kMinRouteEdge || *edge > kMaxRouteEdge) return std::nullopt;
    // Only the canonical spelling: no "+", no leading zeros.
    if (std::to_string(*edge) != edge_text) return std::nullopt;
    return display_copy_path(root, key, static_cast<std::uint32_t>(*edge), ext);
  }
  return std::nullopt;
}

std::string_view media_content_type(const fs::path& file) {
  // extension() includes the dot, and the comparison is case-sensitive.
  const std::string ext = file.extension().string();
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".jpg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

std::string_view media_uri_path(std::string_view uri) {
  std::string_view rest = uri;
  if (const auto scheme = rest.find(':'); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto path = rest.find_first_of("/?#");
    rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
  }
  if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) {
    rest = rest.substr(0, end);
  }
  return rest.empty() ? std::string_view("/") : rest;
}

}  // namespace velmo::native_media
