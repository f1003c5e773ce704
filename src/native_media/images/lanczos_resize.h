#pragma once
// Separable Lanczos3 resampling of 8-bit RGB or RGBA pixels; RGBA is filtered with its colour
// premultiplied by alpha.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velmo::native_media {

// `channels` is 3 or 4; the source holds exactly width × height × channels bytes.
std::expected<std::vector<std::uint8_t>, std::string> lanczos3_resize(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, int channels,
    std::uint32_t out_width, std::uint32_t out_height);

}  // namespace velmo::native_media
