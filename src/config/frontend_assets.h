#pragma once
// The embedded front end: every file of the front-end folder as a brotli stream under its
// absolute path, behind a perfect-hash index, plus the script digests for the page's policy.
// The generator (tools/embed_frontend) writes the constant tables; nothing here owns memory.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/perfect_hash.h"

namespace velmo::config {

struct CspHashSource {
  enum class Kind : std::uint8_t { script = 0, style = 1 };
  Kind kind = Kind::script;
  std::string_view source;  // 'sha256-<Base64>'
};

// Key: "/" + the path below the front-end folder. Value: the brotli stream of the file's bytes.
using AssetMap = PerfectHashMap<std::string_view>;
// Key: a page's asset key. Value: the digest sources of its inline scripts.
using PageHashMap = PerfectHashMap<std::span<const CspHashSource>>;

struct FrontendAssets {
  AssetMap asset_map;
  std::span<const CspHashSource> script_hashes;  // one per .js/.mjs file, in walk order
  PageHashMap page_hashes;
};

// The decompressed file under `key`, decoded anew on every call; nothing when the key is absent
// or its stream does not decode.
std::optional<std::vector<std::uint8_t>> lookup_asset(const FrontendAssets& assets,
                                                      std::string_view key);

// Every script source, then the page's own (nothing more for a key without an entry).
std::vector<CspHashSource> hashes_for_page(const FrontendAssets& assets, std::string_view page_key);

// A brotli stream decoded into a fresh buffer; nothing when it is corrupt or ends early.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::string_view stream);

}  // namespace velmo::config
