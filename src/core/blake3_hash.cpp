#include "core/blake3_hash.h"

#include "blake3.h"

namespace velmo::core {

namespace {

// The library picks its SIMD code on its first hash and keeps the choice in a plain global, so
// first hashes on several threads at once race on it. One hash, behind a guarded static, makes
// the choice before any other.
void choose_simd_code_once() {
  static const bool chosen = [] {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, sizeof out);
    return true;
  }();
  (void)chosen;
}

}  // namespace

Blake3Digest blake3(std::span<const std::uint8_t> data) {
  choose_simd_code_once();
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Blake3Digest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

std::string blake3_hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const Blake3Digest digest =
      blake3({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  std::string hex;
  hex.reserve(64);
  for (std::uint8_t b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xf]);
  }
  return hex;
}

}  // namespace velmo::core
