// ffprobe's JSON as the media engine reads it: any bytes give a result or one of the two refusal
// texts; a result has video or audio and a duration that is a number no less than 0; reading is
// deterministic.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "native_media/media_probe.h"

using velmo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto probe = velmo::native_media::read_probe_output(text);
  if (probe) {
    check(probe->has_video || probe->has_audio, "a result has video or audio");
    check(!std::isnan(probe->duration) && probe->duration >= 0, "the duration is not negative");
    if (!probe->has_video) check(probe->width == 0 && probe->height == 0, "no size without video");
  } else {
    check(probe.error() == "ffprobe output is not JSON" ||
              probe.error() == "no audio or video stream",
          "a refusal is one of the two texts", probe.error());
  }
  check(velmo::native_media::read_probe_output(text) == probe, "reading is deterministic");
  return 0;
}
