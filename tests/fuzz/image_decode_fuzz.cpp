// Downloaded image bytes: recognising, probing and decoding never exceed the pixel limit, and a
// decode either fails cleanly or hands over exactly the probed picture's rows, a band at a time
// as the display copies take them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "native_media/images/image_codec.h"

using namespace velmo::native_media;
using velmo::fuzz::check;

namespace {

// Small, so that inputs announcing large pictures are refused quickly.
constexpr std::uint64_t kLimit = 4 << 20;
constexpr std::uint32_t kBandRows = 16;

// Holds one band of rows but counts the whole picture as its share, as a decode into one buffer
// would: a decode that passes is one whose whole picture fits the limit.
class CheckedRows : public RowSink {
 public:
  explicit CheckedRows(std::optional<ImageHeader> header) : header_(header) {}

  std::uint64_t held_bytes(std::uint32_t width, std::uint32_t height,
                           bool has_alpha) const override {
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > std::numeric_limits<std::uint64_t>::max() / 4) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return pixels * (has_alpha ? 4 : 3);
  }
  bool begin(std::uint32_t width, std::uint32_t height, bool has_alpha) override {
    check(!begun_, "the decode begins once");
    check(header_.has_value(), "whatever decodes also probes");
    check(width == header_->width && height == header_->height, "the decode has the probed size",
          std::to_string(width) + "x" + std::to_string(height));
    begun_ = true;
    height_ = height;
    stride_ = std::size_t{width} * (has_alpha ? 4 : 3);
    check(stride_ * height <= kLimit, "within the pixel limit");
    band_.resize(stride_ * std::min(height, kBandRows));
    return true;
  }
  std::span<std::uint8_t> rows() override {
    check(begun_, "rows come after the start");
    given_ = std::min(kBandRows, height_ - filled_);
    return std::span(band_).first(stride_ * given_);
  }
  void rows_done(std::uint32_t count) override {
    check(count <= given_, "no more rows than there was room for");
    filled_ += count;
  }
  bool complete() const { return begun_ && filled_ == height_; }

 private:
  std::optional<ImageHeader> header_;
  bool begun_ = false;
  std::uint32_t height_ = 0;
  std::uint32_t filled_ = 0;
  std::uint32_t given_ = 0;
  std::size_t stride_ = 0;
  std::vector<std::uint8_t> band_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto format = sniff_image_format(bytes);
  const auto header = probe_image(bytes);
  check(!header || (format && header->format == *format), "the probe follows the signature");
  check(!header || (header->width > 0 && header->height > 0), "a probed size is never empty");

  CheckedRows sink(header);
  if (!decode_image_rows(bytes, sink, kLimit)) return 0;
  check(sink.complete(), "a decode that passes hands over every row");
  return 0;
}
