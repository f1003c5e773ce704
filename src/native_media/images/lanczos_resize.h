#pragma once
// Separable Lanczos3 resampling of 8-bit RGB or RGBA pixels; RGBA is filtered with its colour
// premultiplied by alpha.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velmo::native_media {

// The filter's taps for one axis: output i reads source[start[i] .. start[i]+count[i]) with
// the weights from weights[offset[i]], which sum to 1.
struct ResampleTaps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> offset;
  std::vector<float> weights;
};

// Centres at (i + 0.5) · in / out, support 3 stretched by the reduction factor, taps outside
// the source dropped and the rest normalised.
ResampleTaps lanczos3_taps(std::uint32_t in_size, std::uint32_t out_size);

double lanczos3(double x);

// `channels` is 3 or 4; the source holds exactly width × height × channels bytes.
std::expected<std::vector<std::uint8_t>, std::string> lanczos3_resize(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, int channels,
    std::uint32_t out_width, std::uint32_t out_height);

}  // namespace velmo::native_media
