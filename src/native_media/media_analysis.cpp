/*
 * Turns one media source into a thumbnail sprite, a file of audio peaks and a JSON record
 * describing both. A single ffmpeg run writes the sprite to a partial file and streams raw samples
 * to a pipe, where they are folded into minimum and maximum pairs as they arrive. Once the run has
 * finished, the sprite is measured and stored, then the peaks, and the record last. Only then is
 * the asset marked ready; a failure at an earlier step returns an error text instead.
 */
#include "native_media/media_analysis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/os.h"
#include "core/own_files.h"
#include "core/unique_fd.h"
#include "ipc/app.h"
#include "native_media/cache_paths.h"
#include "native_media/ffmpeg.h"
#include "native_media/media_job_steps.h"
#include "native_media/media_routes.h"
#include "native_media/media_service.h"
#include "native_media/scheme_server.h"

namespace velmo::native_media {

namespace fs = std::filesystem;

// A duration that is not finite or not positive is treated as one second. The interval is at least
// 0.25 s and is rounded up to a whole millisecond, so 0.3334 becomes 0.334; rounding up avoids
// needing more tiles than the limit. Count is at least 1, which keeps columns from being zero in
// the division for rows.
SpriteGrid sprite_grid(double probed_duration) {
  const double d = std::isfinite(probed_duration) && probed_duration > 0 ? probed_duration : 1.0;
  const double interval = std::ceil(std::max(d / kMostThumbnails, 0.25) * 1000) / 1000;
  const double n = std::clamp(std::ceil(d / interval), 0.0, 4294967295.0);
  const auto whole = static_cast<std::uint32_t>(n);
  SpriteGrid grid;
  grid.interval = interval;
  grid.count = whole == 0 ? 1 : std::min(whole, kMostThumbnails);
  grid.columns = std::min(grid.count, kMostColumns);
  // Division rounding up: 23 tiles in 10 columns give (23 + 9) / 10 = 3 rows.
  grid.rows = (grid.count + grid.columns - 1) / grid.columns;
  grid.tile_height = kTileHeight;
  return grid;
}

std::string sprite_filter(const SpriteGrid& grid) {
  char interval[64];
  const auto end =
      std::to_chars(interval, interval + sizeof interval, grid.interval, std::chars_format::fixed)
          .ptr;
  return "fps=1/" + std::string(interval, end) + ",scale=-2:" + std::to_string(grid.tile_height) +
         ":flags=bilinear,tile=" + std::to_string(grid.columns) + "x" + std::to_string(grid.rows);
}

// Both outputs belong to one command, so the source is read in one run. The tile filter packs the
// thumbnails into one picture, hence a single video frame. Audio leaves as mono 16-bit
// little-endian samples on standard output, the format that PeaksAccumulator::fold decodes.
std::vector<std::string> analysis_arguments(const fs::path& source, const ProbeResult& probe,
                                            const SpriteGrid& grid, const fs::path& sprite_part) {
  std::vector<std::string> args = ffmpeg_input_arguments(source);
  if (probe.has_video) {
    args.insert(args.end(),
                {"-map", "0:v:0", "-vf", sprite_filter(grid), "-frames:v", "1", "-c:v", "mjpeg",
                 "-q:v", "5", "-an", "-f", "image2", "-update", "1", sprite_part.string()});
  }
  if (probe.has_audio) {
    args.insert(args.end(), {"-map", "0:a:0", "-vn", "-ac", "1", "-ar", "8000", "-c:a", "pcm_s16le",
                             "-f", "s16le", "pipe:1"});
  }
  return args;
}

// The first sample of a window seeds both extremes; starting from zero would give a false minimum
// to a window whose samples are all positive.
void PeaksAccumulator::fold_sample(std::int16_t s) {
  if (filled_ == 0) {
    min_ = max_ = s;
  } else {
    min_ = std::min(min_, s);
    max_ = std::max(max_, s);
  }
  if (++filled_ == kPeaksWindowSamples) {
    pairs_.push_back({min_, max_});
    filled_ = 0;
  }
}

// Chunks may split a sample, so a leftover low byte waits in odd_byte_ for the next chunk. Chunks
// {01} and {02, 03} fold 0x0201 = 513 and keep 03. An empty chunk leaves the waiting byte alone.
void PeaksAccumulator::fold(std::span<const std::uint8_t> chunk) {
  std::size_t i = 0;
  if (odd_byte_ && !chunk.empty()) {
    fold_sample(static_cast<std::int16_t>(*odd_byte_ | (chunk[0] << 8)));
    odd_byte_.reset();
    i = 1;
  }
  for (; i + 1 < chunk.size(); i += 2) {
    fold_sample(static_cast<std::int16_t>(chunk[i] | (chunk[i + 1] << 8)));
  }
  if (i < chunk.size()) odd_byte_ = chunk[i];
}

// A last window that is only partly filled still gives a pair, while a lone trailing byte is
// dropped. The state is reset, so the next fold starts a new stream.
std::vector<PeakPair> PeaksAccumulator::finish() {
  std::vector<PeakPair> out = std::move(pairs_);
  if (filled_ != 0) out.push_back({min_, max_});
  pairs_.clear();
  filled_ = 0;
  odd_byte_.reset();
  return out;
}

namespace {

// Low byte first whatever the machine's own order: 0x1234 is written as 34 12.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Written whole to a fresh partial file beside `name` in the open folder, then put in its place.
std::expected<void, std::string> store_whole(int dir_fd, const std::string& name,
                                             std::string_view bytes) {
  const std::string part = part_path(name).native();
  auto fd = core::create_fresh_at(dir_fd, part, 0644);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The close is checked too, since a write error may surface only there; the partial file is not
  // committed unless both succeed.
  if (!core::write_all(fd->get(), bytes) || !fd->close()) {
    return std::unexpected(core::last_os_error_text());
  }
  return commit_part_file(dir_fd, part, dir_fd, name);
}

// Removes an analysis's partial files in its folder when it ends, however it ends; after a
// success each has already taken its final name.
class PartFilesRemoval {
 public:
  // The descriptor is borrowed, so the folder must stay open longer than this object. Names are
  // the final ones; the destructor derives the partial names and ignores those that no longer
  // exist.
  PartFilesRemoval(int dir_fd, std::initializer_list<std::string> names)
      : dir_fd_(dir_fd), names_(names) {}
  ~PartFilesRemoval() {
    for (const std::string& name : names_) ::unlinkat(dir_fd_, part_path(name).c_str(), 0);
  }
  PartFilesRemoval(const PartFilesRemoval&) = delete;
  PartFilesRemoval& operator=(const PartFilesRemoval&) = delete;

 private:
  int dir_fd_;
  std::vector<std::string> names_;
};

}  // namespace

// The header takes 16 bytes: the four letters, two 16-bit and two 32-bit fields. Each pair adds 4
// bytes, minimum first, in two's complement, so -1 is stored as FF FF.
std::vector<std::uint8_t> peaks_file_bytes(std::span<const PeakPair> pairs) {
  std::vector<std::uint8_t> out;
  out.reserve(kPeaksHeaderBytes + 4 * pairs.size());
  for (char c : std::string_view("VMPK")) out.push_back(static_cast<std::uint8_t>(c));
  put_u16(out, 1);
  put_u16(out, kPeaksWindowMs);
  put_u32(out, kPeaksSampleRate);
  put_u32(out, static_cast<std::uint32_t>(pairs.size()));
  for (const PeakPair& p : pairs) {
    put_u16(out, static_cast<std::uint16_t>(p.min));
    put_u16(out, static_cast<std::uint16_t>(p.max));
  }
  return out;
}

// Walks the segments up to the first frame header and returns width, then height, the reverse of
// their order in the file. Truncated or malformed data gives std::nullopt.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_pixel_size(
    std::span<const std::uint8_t> b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // These markers stand alone with no length field, so only their two bytes are skipped.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before data
    const std::size_t length = (b[at + 2] << 8) | b[at + 3];
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie within the frame header range but do not start a frame.
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Height and width end at byte 8 from the marker, beyond the four bytes that the loop
      // condition vouches for.
      if (length < 7 || at + 9 > b.size()) return std::nullopt;
      const std::uint32_t height = (b[at + 5] << 8) | b[at + 6];
      const std::uint32_t width = (b[at + 7] << 8) | b[at + 8];
      return std::pair{width, height};
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
    // followed by one at 20.
    at += 2 + length;
  }
  return std::nullopt;
}

std::expected<void, std::string> analyze_media(MediaService& service, const MediaKey& key,
                                               const fs::path& source, const fs::path& ffmpeg,
                                               const ProbeResult& probe,
                                               const MediaJobCancel& cancel) {
  update_media_asset(service, key,
                     [](MediaAsset& asset) { asset.analysis = MediaJobState::running(0.5); });
  const SpriteGrid grid = sprite_grid(probe.duration);
  const fs::path sprite = sprite_path(service.root, key);
  auto outputs = job_output_folder(service.root, key);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  const std::string sprite_part_name = part_path(sprite.filename()).native();
  const fs::path sprite_part = outputs->path() / sprite_part_name;
  PeaksAccumulator accumulator;

  FfmpegOutcome outcome;
  // An exception from the blocking run becomes an ordinary error text here. The lambda works on
  // this function's locals by reference, and the accumulator is read only after the run has
  // returned.
  try {
    outcome = service.app.runtime().run_blocking([&] {
      ProgressReporter reporter{{}, std::max(probe.duration, 0.001), &service.app, key};
      FfmpegRun run;
      run.program = ffmpeg;
      run.args = analysis_arguments(source, probe, grid, sprite_part);
      run.cancel = cancel;
      run.on_stdout = [&accumulator](std::span<const std::uint8_t> chunk) {
        accumulator.fold(chunk);
      };
      run.report = [&reporter](double done) { report_analysis_progress(reporter, done); };
      run.on_start = [&reporter] { reporter.last_report = core::Clock::now(); };
      return run_ffmpeg(run);
    });
  } catch (...) {
    return std::unexpected(std::string("analysis interrupted"));
  }
  if (!std::holds_alternative<FfmpegFinished>(outcome)) {
    if (std::holds_alternative<FfmpegCancelled>(outcome)) {
      return std::unexpected(std::string("cancelled"));
    }
    return std::unexpected(std::get<FfmpegFailed>(outcome).text);
  }
  const std::vector<PeakPair> pairs = accumulator.finish();

  AnalysisMeta meta;
  meta.version = 1;
  meta.duration = probe.duration;
  meta.width = probe.width;
  meta.height = probe.height;
  meta.has_video = probe.has_video;
  meta.has_audio = probe.has_audio;

  auto folder = open_cache_folder(service.root, kAnalysisFolder, kMadeAfresh);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string peaks_name = peaks_path({}, key).filename();
  const std::string record_name = analysis_json_path({}, key).filename();
  // Declared after the folder, so it is destroyed first, while the descriptor is still open.
  const PartFilesRemoval parts(folder->get(), {peaks_name, record_name});

  // With video but no sprite file to open, the analysis goes on and the record simply has no
  // sprite. A file that opens but has no readable size is an error.
  if (auto written =
          probe.has_video ? core::open_regular_at(outputs->fd(), sprite_part_name) : std::nullopt) {
    const auto bytes =
        core::read_bounded<std::vector<std::uint8_t>>(written->fd.get(), kMaxWholeAnswer);
    const auto size = bytes ? jpeg_pixel_size(*bytes) : std::nullopt;
    if (!size) return std::unexpected(std::string("the thumbnail sprite is unreadable"));
    if (auto stored =
            store_job_output(*outputs, sprite_part_name, folder->get(), sprite.filename());
        !stored) {
      return std::unexpected(stored.error());
    }
    // Tile width is derived from the finished sheet, as ffmpeg chose it: 1600 pixels over 10
    // columns give 160.
    SpriteMeta sheet{grid.interval,
                     grid.count,
                     grid.columns,
                     grid.rows,
                     grid.tile_height,
                     size->first / std::max(grid.columns, 1u),
                     {}};
    sheet.path = cache_url_path(service.root, sprite).value_or("");
    meta.sprite = std::move(sheet);
  }

  if (probe.has_audio) {
    const std::vector<std::uint8_t> bytes = peaks_file_bytes(pairs);
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto stored = store_whole(folder->get(), peaks_name, view); !stored) {
      return std::unexpected(stored.error());
    }
    meta.peaks =
        PeaksMeta{kPeaksWindowMs, kPeaksSampleRate, static_cast<std::uint32_t>(pairs.size())};
  }

  // Written after the files it describes, so a failed sprite or peaks store returns before the
  // record is replaced.
  if (auto stored =
          store_whole(folder->get(), record_name, core::write_json(serialize_analysis_meta(meta)));
      !stored) {
    return std::unexpected(stored.error());
  }
  mark_analysis_ready(service, key, std::move(meta));
  return {};
}

}  // namespace velmo::native_media
