/*
 * Turns a line of worker output into a typed event and lets that event change a job's status.
 * parse_worker_event finds the type, and read_variant then takes the members by name from an
 * object or by position from an array; a mismatch drops the line without touching the job.
 * apply_worker_event weighs the event against the job while holding the status lock: implausible
 * progress is ignored, but a "done" that does not match the file on disk ends the job in error.
 * Once a phase is final, later events change nothing.
 */
#include "render/worker_events.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "ipc/json_reader.h"

namespace velmo::render {

namespace {

using core::Json;

// A worker reporting 1.0 is shown as 0.95; only an accepted "done" sets 1.0.
constexpr double kMostProgressBeforeDone = 0.95;
constexpr std::size_t kLongestWorkerError = 2000;
constexpr std::array<std::string_view, 4> kStages = {"preparing", "rendering", "encoding",
                                                     "validating"};

using ipc::read_text;
using ipc::read_u32;
using ipc::read_u64;

// Integers count as numbers too, so a progress written as 1 reads as 1.0.
std::optional<double> read_number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// Optional members: missing or null is none; anything else must read.
template <class F>
bool read_optional(const Json* v, F read, std::optional<std::uint32_t>& out) {
  if (v == nullptr || v->is_null()) return true;
  auto got = read(*v);
  if (got) out = *got;
  return got.has_value();
}

// Each variant's keys, "type" first, then its members in the order of the tagged array form.
// Only these may not repeat; other members are ignored, whatever they hold.
constexpr core::RecordKeys<1> kTypeKeys = {"type"};
// read_variant picks members by index, one less than here because "type" is dropped: "totalFrames"
// is entry 5 here and (*m)[4] there. Reordering the keys means changing those indexes too.
constexpr core::RecordKeys<6> kProgressKeys = {"type",           "stage",         "progress",
                                               "renderedFrames", "encodedFrames", "totalFrames"};
constexpr core::RecordKeys<7> kDoneKeys = {"type",  "outputPath", "size", "frames",
                                           "width", "height",     "fps"};
constexpr core::RecordKeys<2> kErrorKeys = {"type", "message"};

// The variant's members after "type": by name from an object, or by position from the tagged
// array, which must hold all of them.
template <std::size_t N>
std::optional<std::array<const Json*, N - 1>> variant_members(const Json& v,
                                                              const core::RecordKeys<N>& keys) {
  // The entries point into `v`, so they are valid only as long as it is; a null entry stands for a
  // missing member.
  std::array<const Json*, N - 1> out{};
  if (v.is_array()) {
    // For progress N is 6: ["progress","encoding",0.5,10,8,20] fits, and out[0] becomes
    // "encoding". Even optional members need their place in the array, with null for none.
    if (v.size() != N) return std::nullopt;
    for (std::size_t i = 0; i + 1 < N; ++i) out[i] = &v[i + 1];
    return out;
  }
  auto members = core::read_record(v, keys);
  if (!members) return std::nullopt;
  std::copy(members->begin() + 1, members->end(), out.begin());
  return out;
}

// Unlike read_optional, a missing member refuses the whole event.
template <class T, class F>
bool required(const Json* v, F read, T& out) {
  if (v == nullptr) return false;
  auto got = read(*v);
  if (!got) return false;
  out = *got;
  return true;
}

std::optional<WorkerEvent> read_variant(std::string_view type, const Json& v) {
  if (type == "progress") {
    auto m = variant_members(v, kProgressKeys);
    WorkerProgress p;
    // `!m` must stay first: the short circuit keeps the later terms from dereferencing an empty
    // optional.
    if (!m || !required((*m)[0], read_text, p.stage) ||
        !required((*m)[1], read_number, p.progress) ||
        !required((*m)[2], read_u64, p.rendered_frames) ||
        !required((*m)[3], read_u64, p.encoded_frames) ||
        !required((*m)[4], read_u64, p.total_frames)) {
      return std::nullopt;
    }
    return p;
  }
  if (type == "done") {
    auto m = variant_members(v, kDoneKeys);
    WorkerDone d;
    if (!m || !required((*m)[0], read_text, d.output_path) ||
        !required((*m)[1], read_u64, d.size) || !required((*m)[2], read_u64, d.frames) ||
        !read_optional((*m)[3], read_u32, d.width) || !read_optional((*m)[4], read_u32, d.height) ||
        !read_optional((*m)[5], read_u32, d.fps)) {
      return std::nullopt;
    }
    return d;
  }
  if (type == "error") {
    auto m = variant_members(v, kErrorKeys);
    WorkerError e;
    if (!m || !required((*m)[0], read_text, e.message)) return std::nullopt;
    return e;
  }
  if (type == "cancelled") {
    // With one key the member array is empty but the optional still holds a value, so
    // ["cancelled"] passes and ["cancelled",1] is refused.
    if (!variant_members(v, kTypeKeys)) return std::nullopt;
    return WorkerCancelled{};
  }
  return std::nullopt;
}

// "/a//b/./c/" gives "/", "a", "b", "c". The leading "/" is kept as a component so that "/a" and
// "a" differ, and ".." is not resolved, so "/a/../b" is not "/b". The views point into `path`.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  std::size_t i = 0;
  while (i <= path.size()) {
    // Without a further slash, find() gives npos and min() turns it into the size; `i` then
    // becomes size + 1 and ends the loop.
    const auto end = std::min(path.find('/', i), path.size());
    const auto part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

bool is_final(const ExportStatus& s) {
  return is_final_phase(s.phase);
}

void apply_progress(ExportStatus& s, const WorkerProgress& p) {
  // A report is taken whole or not at all. The finite check is needed because clamp() cannot bring
  // a NaN into range.
  if (!std::isfinite(p.progress) || p.total_frames != s.total_frames ||
      p.rendered_frames > s.total_frames || p.encoded_frames > s.total_frames ||
      std::find(kStages.begin(), kStages.end(), p.stage) == kStages.end()) {
    return;
  }
  // A worker may go on reporting after a cancel; its frames still count, but the phase stays
  // "cancelling".
  if (s.phase != ExportPhase::cancelling) s.phase = p.stage;
  // The bar never moves back: at 0.6, a report of 0.4 leaves 0.6. The frame counts below simply
  // take the new values.
  s.progress = std::max(s.progress, std::clamp(p.progress, 0.0, kMostProgressBeforeDone));
  s.rendered_frames = p.rendered_frames;
  s.encoded_frames = p.encoded_frames;
}

// The file the acknowledgement names when it is valid: the expected output, a regular file (not
// a link) of the announced size, with every frame.
std::optional<FileIdentity> acknowledged_file(const ExportStatus& s, const WorkerDone& d,
                                              const std::filesystem::path& expected) {
  if (d.size == 0 || !same_path(d.output_path, expected.native())) return std::nullopt;
  struct stat info {};
  // lstat() does not follow a link in the last component, so a symbolic link fails the
  // regular-file test even when its target would pass.
  if (::lstat(expected.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(info.st_size) != d.size || d.frames != s.total_frames) {
    return std::nullopt;
  }
  // Device and inode identify the file itself, whatever happens to its name later.
  return FileIdentity{info.st_dev, info.st_ino};
}

}  // namespace

std::optional<WorkerEvent> parse_worker_event(std::string_view line) {
  // Only the event's own members may not repeat; a repeat inside one it ignores is still JSON.
  auto parsed = core::parse_json_strict(line, core::DuplicateKeys::keep);
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  const Json* type = nullptr;
  if (v.is_object()) {
    auto members = core::read_record(v, kTypeKeys);
    if (!members) return std::nullopt;
    // An object without "type" leaves this null, which the check below refuses along with scalars
    // and empty arrays.
    const auto [given_type] = *members;
    type = given_type;
  } else if (v.is_array() && !v.empty()) {
    type = &v[0];
  }
  if (type == nullptr || !type->is_string()) return std::nullopt;
  return read_variant(type->get_ref<const std::string&>(), v);
}

bool same_path(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

void apply_worker_event(RenderJob& job, const WorkerEvent& event,
                        const std::filesystem::path& expected_output_path) {
  auto held = job.status.lock();
  if (!held) return;
  ExportStatus& s = **held;
  if (is_final(s)) return;
  if (const auto* p = std::get_if<WorkerProgress>(&event)) {
    apply_progress(s, *p);
  } else if (const auto* d = std::get_if<WorkerDone>(&event)) {
    // The file is examined while the status lock is held, so the phase cannot change between the
    // check and the result.
    const auto file = acknowledged_file(s, *d, expected_output_path);
    if (!file) {
      s.phase = ExportPhase::error;
      s.error = std::string(INVALID_ACKNOWLEDGEMENT);
      return;
    }
    s.output_file = *file;
    s.phase = ExportPhase::done;
    s.progress = 1.0;
    // This is the worker's own spelling, which may differ from the expected path in repeated
    // slashes or "." components.
    s.output_path = d->output_path;
    s.size = d->size;
    s.width = d->width;
    s.height = d->height;
    s.fps = d->fps;
    // acknowledged_file has already required `frames` to equal the job's total, so both counts end
    // at the total.
    s.rendered_frames = d->frames;
    s.encoded_frames = d->frames;
  } else if (const auto* e = std::get_if<WorkerError>(&event)) {
    s.phase = ExportPhase::error;
    s.error = core::first_characters(e->message, kLongestWorkerError);
  } else {
    s.phase = ExportPhase::cancelled;
  }
}

// Takes the status lock itself, so it must not be called while holding it.
void fail_render_job(RenderJob& job, const std::string& message) {
  auto held = job.status.lock();
  if (!held || is_final(**held)) return;
  (*held)->phase = ExportPhase::error;
  (*held)->error = message;
}

}  // namespace velmo::render
