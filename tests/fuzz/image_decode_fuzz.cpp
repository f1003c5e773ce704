// Downloaded image bytes: recognising, probing and decoding never exceed the pixel limit, and a
// decode either fails cleanly or yields exactly width × height × channels bytes of the probed
// size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_check.h"
#include "native_media/images/image_codec.h"

using namespace velmo::native_media;
using velmo::fuzz::check;

namespace {
// Small, so that inputs announcing large pictures are refused quickly.
constexpr std::uint64_t kLimit = 4 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto format = sniff_image_format(bytes);
  const auto header = probe_image(bytes);
  check(!header || (format && header->format == *format), "the probe follows the signature");
  check(!header || (header->width > 0 && header->height > 0), "a probed size is never empty");

  const auto image = decode_image(bytes, kLimit);
  if (!image) return 0;
  check(header.has_value(), "whatever decodes also probes");
  check(image->width == header->width && image->height == header->height,
        "the decode has the probed size",
        std::to_string(image->width) + "x" + std::to_string(image->height));
  const std::uint64_t expected =
      std::uint64_t{image->width} * image->height * static_cast<std::uint64_t>(image->channels());
  check(image->pixels.size() == expected, "width × height × channels bytes");
  // The limit counts the whole decode's buffer with what the decoder held besides.
  check(image->pixels.size() <= kLimit, "within the pixel limit");
  return 0;
}
