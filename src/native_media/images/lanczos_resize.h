#pragma once
// Separable Lanczos3 resampling of 8-bit RGB or RGBA pixels; RGBA is filtered with its colour
// premultiplied by alpha.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmo::native_media {

// Resamples a picture whose rows arrive a band at a time, top to bottom, so that neither the
// whole source nor a whole intermediate picture is ever held: each band is filtered across while
// the caller produces the next one, and output rows are finished as soon as their source rows
// are in. The filtering of a band is shared by `workers` threads of the resizer's own.
class Lanczos3Resizer {
 public:
  // `channels` is 3 or 4; no size is zero. With `workers` 0 the filtering runs in `submit`.
  static std::expected<std::unique_ptr<Lanczos3Resizer>, std::string> create(
      std::uint32_t width, std::uint32_t height, int channels, std::uint32_t out_width,
      std::uint32_t out_height, unsigned workers);
  ~Lanczos3Resizer();
  Lanczos3Resizer(const Lanczos3Resizer&) = delete;
  Lanczos3Resizer& operator=(const Lanczos3Resizer&) = delete;

  // What create() with these values allocates, at most: the filter's taps, the rows in flight,
  // the workers' scratch and the output.
  static std::uint64_t footprint(std::uint32_t width, std::uint32_t height, int channels,
                                 std::uint32_t out_width, std::uint32_t out_height,
                                 unsigned workers);

  // Room for the next source rows: whole rows of width × channels bytes, at least one.
  std::span<std::uint8_t> band();
  // The first `rows` rows of the last band() are the next rows of the source.
  void submit(std::uint32_t rows);
  // Once every source row was submitted: out_width × out_height × channels bytes.
  std::expected<std::vector<std::uint8_t>, std::string> finish();

  struct Impl;

 private:
  explicit Lanczos3Resizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Threads besides the caller's that a resize of one picture uses on this machine.
unsigned resize_workers();

// `channels` is 3 or 4; the source holds exactly width × height × channels bytes.
std::expected<std::vector<std::uint8_t>, std::string> lanczos3_resize(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, int channels,
    std::uint32_t out_width, std::uint32_t out_height, unsigned workers = 0);

}  // namespace velmo::native_media
