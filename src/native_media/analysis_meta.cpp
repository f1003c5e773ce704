#include "native_media/analysis_meta.h"

#include <string>
#include <string_view>

#include "ipc/json_reader.h"

namespace velmo::native_media {

using core::Json;

Json serialize_analysis_meta(const AnalysisMeta& meta) {
  Json sprite = nullptr;
  if (meta.sprite) {
    const SpriteMeta& s = *meta.sprite;
    sprite = Json{{"interval", s.interval},
                  {"count", s.count},
                  {"columns", s.columns},
                  {"rows", s.rows},
                  {"tileHeight", s.tile_height},
                  {"tileWidth", s.tile_width},
                  {"path", s.path}};
  }
  Json peaks = nullptr;
  if (meta.peaks) {
    peaks = Json{{"windowMs", meta.peaks->window_ms},
                 {"sampleRate", meta.peaks->sample_rate},
                 {"count", meta.peaks->count}};
  }
  return Json{{"version", meta.version},     {"duration", meta.duration},
              {"width", meta.width},         {"height", meta.height},
              {"hasVideo", meta.has_video},  {"hasAudio", meta.has_audio},
              {"sprite", std::move(sprite)}, {"peaks", std::move(peaks)}};
}

namespace {

bool read_u32(const Json& v, std::uint32_t& out) {
  auto n = ipc::read_u32(v);
  if (n) out = *n;
  return n.has_value();
}

bool read_number(const Json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

bool read_flag(const Json& v, bool& out) {
  auto flag = ipc::read_bool(v);
  if (flag) out = *flag;
  return flag.has_value();
}

constexpr core::RecordKeys<7> kSpriteKeys = {"interval",   "count",     "columns", "rows",
                                             "tileHeight", "tileWidth", "path"};
constexpr core::RecordKeys<3> kPeaksKeys = {"windowMs", "sampleRate", "count"};

std::optional<SpriteMeta> read_sprite(const Json& v) {
  auto members = core::read_record(v, kSpriteKeys);
  if (!members) return std::nullopt;
  const auto [interval, count, columns, rows, tile_height, tile_width, path] = *members;
  SpriteMeta s;
  const std::pair<const Json*, std::uint32_t*> integers[] = {{count, &s.count},
                                                             {columns, &s.columns},
                                                             {rows, &s.rows},
                                                             {tile_height, &s.tile_height},
                                                             {tile_width, &s.tile_width}};
  for (const auto& [member, field] : integers) {
    if (member == nullptr || !read_u32(*member, *field)) return std::nullopt;
  }
  if (interval == nullptr || !read_number(*interval, s.interval)) return std::nullopt;
  if (path == nullptr || !path->is_string()) return std::nullopt;
  s.path = path->get<std::string>();
  return s;
}

std::optional<PeaksMeta> read_peaks(const Json& v) {
  PeaksMeta p;
  std::uint32_t* fields[] = {&p.window_ms, &p.sample_rate, &p.count};
  auto members = core::read_record_or_array(v, kPeaksKeys);
  if (!members) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if ((*members)[i] == nullptr || !read_u32(*(*members)[i], *fields[i])) return std::nullopt;
  }
  return p;
}

template <class T, class Reader>
bool read_optional(const Json& v, std::optional<T>& out, Reader reader) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  out = reader(v);
  return out.has_value();
}

bool read_field(std::size_t index, const Json& v, AnalysisMeta& m) {
  switch (index) {
    case 0:
      return read_u32(v, m.version);
    case 1:
      return read_number(v, m.duration);
    case 2:
      return read_u32(v, m.width);
    case 3:
      return read_u32(v, m.height);
    case 4:
      return read_flag(v, m.has_video);
    case 5:
      return read_flag(v, m.has_audio);
    case 6:
      return read_optional(v, m.sprite, read_sprite);
    default:
      return read_optional(v, m.peaks, read_peaks);
  }
}

// In the order of the array form; the first kRequired must be given.
constexpr core::RecordKeys<8> kFields = {"version",  "duration", "width",  "height",
                                         "hasVideo", "hasAudio", "sprite", "peaks"};
constexpr std::size_t kRequired = 6;

}  // namespace

std::optional<AnalysisMeta> read_analysis_meta(std::string_view text) {
  // Only the record's own keys may not repeat; what it skips is not read further.
  auto json = core::parse_json_strict(text, core::DuplicateKeys::keep);
  if (!json) return std::nullopt;
  auto members = core::read_record_or_array(*json, kFields);
  if (!members) return std::nullopt;
  AnalysisMeta meta;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const Json* member = (*members)[i];
    if (member == nullptr) {
      if (i < kRequired) return std::nullopt;
      continue;
    }
    if (!read_field(i, *member, meta)) return std::nullopt;
  }
  return meta;
}

}  // namespace velmo::native_media
