#pragma once
// BLAKE3 (unkeyed, 32-byte output) over the reference implementation with run-time SIMD choice.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmo::core {

using Blake3Digest = std::array<std::uint8_t, 32>;

Blake3Digest blake3(std::span<const std::uint8_t> data);
// The 64 lower-case hexadecimal digits of the digest, most significant nibble first.
std::string blake3_hex(std::string_view data);

}  // namespace velmo::core
