// The media engine's binary readers: a peaks file that reads back writes as the same bytes (its
// header normalised), the fold of PCM bytes does not depend on where chunks end, and the JPEG
// size reader never reads outside its input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "native_media/media_analysis.h"
#include "peaks_file.h"

using velmo::fuzz::check;
namespace nm = velmo::native_media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  if (const auto pairs = velmo::testing::read_peaks_file(bytes)) {
    check(bytes.size() == nm::kPeaksHeaderBytes + 4 * pairs->size(), "the length fits the count");
    const auto written = nm::peaks_file_bytes(*pairs);
    check(std::equal(written.begin() + nm::kPeaksHeaderBytes, written.end(),
                     bytes.begin() + nm::kPeaksHeaderBytes),
          "the pairs write back unchanged");
    check(velmo::testing::read_peaks_file(written) == pairs, "the written file reads back");
  }

  nm::PeaksAccumulator whole, split;
  whole.fold(bytes);
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  split.fold(bytes.first(cut));
  split.fold(bytes.subspan(cut));
  const auto folded = whole.finish();
  check(folded == split.finish(), "chunk boundaries do not change the peaks");
  check(folded.size() == (size / 2 + nm::kPeaksWindowSamples - 1) / nm::kPeaksWindowSamples,
        "one pair per started window");
  for (const auto& p : folded) check(p.min <= p.max, "min is not above max");

  (void)nm::jpeg_pixel_size(bytes);
  return 0;
}
