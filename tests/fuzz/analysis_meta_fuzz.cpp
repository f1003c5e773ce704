// The analysis record: an accepted text, written again as an object or as the array of the eight
// fields, reads back as the same record; writing is a fixed point.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "fuzz_check.h"
#include "native_media/analysis_meta.h"

namespace {

using velmo::core::Json;
using velmo::core::write_json;
using velmo::fuzz::check;
using velmo::native_media::AnalysisMeta;
using velmo::native_media::read_analysis_meta;
using velmo::native_media::serialize_analysis_meta;

// The positional form, peaks as their array of three.
Json as_array(const AnalysisMeta& meta) {
  Json object = serialize_analysis_meta(meta);
  Json out = Json::array();
  for (const char* key :
       {"version", "duration", "width", "height", "hasVideo", "hasAudio", "sprite"}) {
    out.push_back(object[key]);
  }
  if (meta.peaks) {
    out.push_back(Json::array({meta.peaks->window_ms, meta.peaks->sample_rate, meta.peaks->count}));
  } else {
    out.push_back(nullptr);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto meta = read_analysis_meta(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!meta) return 0;
  const std::string object = write_json(serialize_analysis_meta(*meta));
  const auto from_object = read_analysis_meta(object);
  check(from_object && *from_object == *meta, "the object form reads back equal", object);
  check(write_json(serialize_analysis_meta(*from_object)) == object, "writing is a fixed point",
        object);
  const std::string array = write_json(as_array(*meta));
  const auto from_array = read_analysis_meta(array);
  check(from_array && *from_array == *meta, "the array form reads back equal", array);
  return 0;
}
