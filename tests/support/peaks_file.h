#pragma once
// The peaks file read back, as the page reads it: the program only writes it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "native_media/media_analysis.h"

namespace velmo::testing {

// The pairs of a well-formed peaks file; none when the header or the length is wrong.
inline std::optional<std::vector<native_media::PeakPair>> read_peaks_file(
    std::span<const std::uint8_t> bytes) {
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
  };
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) | (static_cast<std::uint32_t>(u16(at + 2)) << 16);
  };
  if (bytes.size() < native_media::kPeaksHeaderBytes) return std::nullopt;
  if (!std::equal(bytes.begin(), bytes.begin() + 4, "VMPK")) return std::nullopt;
  if (u16(4) != 1) return std::nullopt;
  const std::uint64_t count = u32(12);
  if (bytes.size() != native_media::kPeaksHeaderBytes + 4 * count) return std::nullopt;
  std::vector<native_media::PeakPair> pairs;
  pairs.reserve(count);
  for (std::size_t at = native_media::kPeaksHeaderBytes; at < bytes.size(); at += 4) {
    pairs.push_back({static_cast<std::int16_t>(u16(at)), static_cast<std::int16_t>(u16(at + 2))});
  }
  return pairs;
}

}  // namespace velmo::testing
