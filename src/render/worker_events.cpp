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

constexpr double kMostProgressBeforeDone = 0.95;
constexpr std::size_t kLongestWorkerError = 2000;
constexpr std::array<std::string_view, 4> kStages = {"preparing", "rendering", "encoding",
                                                     "validating"};

using ipc::read_text;
using ipc::read_u32;
using ipc::read_u64;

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

// The members of a variant, named or by position.
struct Members {
  const Json& value;
  bool by_position;
  const Json* get(std::size_t index, const char* name) const {
    if (by_position) return &value[index + 1];
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  }
};

template <class T, class F>
bool required(const Json* v, F read, T& out) {
  if (v == nullptr) return false;
  auto got = read(*v);
  if (!got) return false;
  out = *got;
  return true;
}

std::optional<WorkerEvent> read_variant(std::string_view type, const Members& m,
                                        std::size_t positional_count) {
  auto count_ok = [&](std::size_t wanted) { return !m.by_position || positional_count == wanted; };
  if (type == "progress") {
    if (!count_ok(5)) return std::nullopt;
    WorkerProgress p;
    if (!required(m.get(0, "stage"), read_text, p.stage) ||
        !required(m.get(1, "progress"), read_number, p.progress) ||
        !required(m.get(2, "renderedFrames"), read_u64, p.rendered_frames) ||
        !required(m.get(3, "encodedFrames"), read_u64, p.encoded_frames) ||
        !required(m.get(4, "totalFrames"), read_u64, p.total_frames)) {
      return std::nullopt;
    }
    return p;
  }
  if (type == "done") {
    if (!count_ok(6)) return std::nullopt;
    WorkerDone d;
    if (!required(m.get(0, "outputPath"), read_text, d.output_path) ||
        !required(m.get(1, "size"), read_u64, d.size) ||
        !required(m.get(2, "frames"), read_u64, d.frames) ||
        !read_optional(m.get(3, "width"), read_u32, d.width) ||
        !read_optional(m.get(4, "height"), read_u32, d.height) ||
        !read_optional(m.get(5, "fps"), read_u32, d.fps)) {
      return std::nullopt;
    }
    return d;
  }
  if (type == "error") {
    if (!count_ok(1)) return std::nullopt;
    WorkerError e;
    if (!required(m.get(0, "message"), read_text, e.message)) return std::nullopt;
    return e;
  }
  if (type == "cancelled") {
    if (!count_ok(0)) return std::nullopt;
    return WorkerCancelled{};
  }
  return std::nullopt;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  std::size_t i = 0;
  while (i <= path.size()) {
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
  if (!std::isfinite(p.progress) || p.total_frames != s.total_frames ||
      p.rendered_frames > s.total_frames || p.encoded_frames > s.total_frames ||
      std::find(kStages.begin(), kStages.end(), p.stage) == kStages.end()) {
    return;
  }
  if (s.phase != ExportPhase::cancelling) s.phase = p.stage;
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
  if (::lstat(expected.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(info.st_size) != d.size || d.frames != s.total_frames) {
    return std::nullopt;
  }
  return FileIdentity{info.st_dev, info.st_ino};
}

}  // namespace

std::optional<WorkerEvent> parse_worker_event(std::string_view line) {
  auto parsed = core::parse_json_strict(line);
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  if (v.is_object()) {
    auto type = v.find("type");
    if (type == v.end() || !type->is_string()) return std::nullopt;
    return read_variant(type->get_ref<const std::string&>(), Members{v, false}, 0);
  }
  if (v.is_array() && !v.empty() && v[0].is_string()) {
    return read_variant(v[0].get_ref<const std::string&>(), Members{v, true}, v.size() - 1);
  }
  return std::nullopt;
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
    const auto file = acknowledged_file(s, *d, expected_output_path);
    if (!file) {
      s.phase = ExportPhase::error;
      s.error = std::string(INVALID_ACKNOWLEDGEMENT);
      return;
    }
    s.output_file = *file;
    s.phase = ExportPhase::done;
    s.progress = 1.0;
    s.output_path = d->output_path;
    s.size = d->size;
    s.width = d->width;
    s.height = d->height;
    s.fps = d->fps;
    s.rendered_frames = d->frames;
    s.encoded_frames = d->frames;
  } else if (const auto* e = std::get_if<WorkerError>(&event)) {
    s.phase = ExportPhase::error;
    s.error = core::first_characters(e->message, kLongestWorkerError);
  } else {
    s.phase = ExportPhase::cancelled;
  }
}

void fail_render_job(RenderJob& job, const std::string& message) {
  auto held = job.status.lock();
  if (!held || is_final(**held)) return;
  (*held)->phase = ExportPhase::error;
  (*held)->error = message;
}

}  // namespace velmo::render
