#pragma once
// The analysis phase: one FFmpeg run makes the thumbnail sprite sheet and the mono 8 kHz samples
// whose 10 ms minima and maxima become the peaks file; the analysis record is written last.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native_media/analysis_meta.h"
#include "native_media/media_probe.h"
#include "native_media/media_records.h"

namespace velmo::native_media {

inline constexpr std::uint32_t kMostThumbnails = 240;
inline constexpr std::uint32_t kMostColumns = 16;
inline constexpr std::uint32_t kTileHeight = 96;
inline constexpr std::uint32_t kPeaksWindowMs = 10;
inline constexpr std::uint32_t kPeaksSampleRate = 8000;
inline constexpr std::uint32_t kPeaksWindowSamples = 80;
inline constexpr std::size_t kPeaksHeaderBytes = 16;
// Larger peaks files count as unreadable: the windows of 48 hours of audio.
inline constexpr std::size_t kLongestPeaksFile =
    kPeaksHeaderBytes + 4 * (1000 / kPeaksWindowMs) * 3600 * 48;

struct SpriteGrid {
  double interval = 0;
  std::uint32_t count = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t tile_height = kTileHeight;
  bool operator==(const SpriteGrid&) const = default;
};

// Up to 240 thumbnails at whole-millisecond steps of at least 0.25 s, at most 16 per row.
SpriteGrid sprite_grid(double probed_duration);

// "fps=1/0.25,scale=-2:96:flags=bilinear,tile=16x3"
std::string sprite_filter(const SpriteGrid& grid);

// The arguments after the program: the sheet to `sprite_part` when there is video, the samples
// to standard output when there is audio.
std::vector<std::string> analysis_arguments(const std::filesystem::path& source,
                                            const ProbeResult& probe, const SpriteGrid& grid,
                                            const std::filesystem::path& sprite_part);

struct PeakPair {
  std::int16_t min = 0;
  std::int16_t max = 0;
  bool operator==(const PeakPair&) const = default;
};

// Folds signed 16-bit little-endian samples into 80-sample windows as they arrive; a sample may
// be split across two chunks.
class PeaksAccumulator {
 public:
  void fold(std::span<const std::uint8_t> chunk);
  // The finished windows plus the open one; a pending half sample is dropped.
  std::vector<PeakPair> finish();

 private:
  void fold_sample(std::int16_t s);
  std::vector<PeakPair> pairs_;
  std::uint32_t filled_ = 0;
  std::optional<std::uint8_t> odd_byte_;
  std::int16_t min_ = 0;
  std::int16_t max_ = 0;
};

// "VMPK", version 1, window 10, rate 8000, count, then min and max of each window; little-endian.
std::vector<std::uint8_t> peaks_file_bytes(std::span<const PeakPair> pairs);

// Width and height from the first start-of-frame marker of JPEG data.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_pixel_size(
    std::span<const std::uint8_t> bytes);

class MediaService;

// The whole analysis phase; ends with mark_analysis_ready. Errors: "cancelled", the run's
// failure text, "analysis interrupted", "the thumbnail sprite is unreadable", the storing texts.
std::expected<void, std::string> analyze_media(MediaService& service, const MediaKey& key,
                                               const std::filesystem::path& source,
                                               const std::filesystem::path& ffmpeg,
                                               const ProbeResult& probe,
                                               const MediaJobCancel& cancel);

}  // namespace velmo::native_media
