#pragma once
// Recognising, probing, decoding and encoding the three image formats of display copies.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmo::native_media {

enum class ImageFormat : std::uint8_t { png, jpeg, webp };

// The largest decoded pixel buffer of a full decode.
inline constexpr std::uint64_t kDecodeLimitBytes = 536870912;

struct ImageHeader {
  ImageFormat format;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// By the formats' signatures only.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// Parses the header only; nothing the size of the picture is allocated.
std::optional<ImageHeader> probe_image(std::span<const std::uint8_t> bytes);

// Takes a decode's rows as they come, top to bottom, in 8-bit RGB, or RGBA (not premultiplied)
// when the source has an alpha channel: width × channels bytes a row.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // What the sink will hold at once for a picture of this size, counted with the decoder's own
  // buffers against the decode's limit before begin().
  virtual std::uint64_t held_bytes(std::uint32_t width, std::uint32_t height,
                                   bool has_alpha) const = 0;
  // Once, before any row; false ends the decode as a failure.
  virtual bool begin(std::uint32_t width, std::uint32_t height, bool has_alpha) = 0;
  // Room for the next rows: whole rows, at least one.
  virtual std::span<std::uint8_t> rows() = 0;
  // The first `count` rows of the last rows() are filled.
  virtual void rows_done(std::uint32_t count) = 0;
};

// A decode (the first frame of an animation) that hands its rows to `sink` as they are decoded;
// false when the bytes do not decode in full (data that ends early included) or the sink refused.
// Refused before anything the size of the picture is allocated when either is over `limit`: the
// picture decoded at the source's own components and depth, or what this decode would really
// hold at once: the sink's share, plus an interlaced PNG's expanded rows and libpng's row buffers,
// a multi-scan JPEG's coefficients, libwebp's whole-picture buffers and canvases. A JPEG of more
// than kMaxJpegScans scans fails when its next scan starts.
bool decode_image_rows(std::span<const std::uint8_t> bytes, RowSink& sink,
                       std::uint64_t limit = kDecodeLimitBytes);

// Each scan of a progressive JPEG costs a pass over the whole picture; legitimate files have a
// few dozen at most. libjpeg-turbo's own tools refuse beyond this many.
inline constexpr int kMaxJpegScans = 500;

// Baseline JPEG, JFIF 1.02 with a 1:1 aspect and nothing else, YCbCr 1×1, quality 85.
std::expected<std::vector<std::uint8_t>, std::string> encode_display_jpeg(
    std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height);

// RGBA 8-bit, not interlaced, no ancillary chunks, fastest deflate, adaptive row filters.
std::expected<std::vector<std::uint8_t>, std::string> encode_display_png(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

}  // namespace velmo::native_media
