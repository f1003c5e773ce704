#pragma once
// The analysis record of a media (what it holds, its sprite sheet and peaks file) and its JSON
// form, which is also the "meta" member of every media record sent to the page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velmo::native_media {

struct SpriteMeta {
  double interval = 0;
  std::uint32_t count = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t tile_height = 0;
  std::uint32_t tile_width = 0;
  std::string path;
  bool operator==(const SpriteMeta&) const = default;
};

struct PeaksMeta {
  std::uint32_t window_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t count = 0;
  bool operator==(const PeaksMeta&) const = default;
};

struct AnalysisMeta {
  std::uint32_t version = 1;
  double duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_video = false;
  bool has_audio = false;
  std::optional<SpriteMeta> sprite;
  std::optional<PeaksMeta> peaks;
  bool operator==(const AnalysisMeta&) const = default;
};

// Keys "version","duration","width","height","hasVideo","hasAudio","sprite","peaks" in this
// order; absent members are null.
core::Json serialize_analysis_meta(const AnalysisMeta& meta);

// An object (listed keys once each, others skipped) or an array of the eight fields; none when
// the text breaks a rule. The version is not checked here.
std::optional<AnalysisMeta> read_analysis_meta(std::string_view text);

}  // namespace velmo::native_media
