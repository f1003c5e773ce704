#include "core/blake3_hash.h"

#include "blake3.h"

namespace velmo::core {

Blake3Digest blake3(std::span<const std::uint8_t> data) {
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
