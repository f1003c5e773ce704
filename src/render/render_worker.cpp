/*
 * Runs one export in a child process and turns its course into a final job status. The start line
 * and the paths argument are built first, so text that cannot be serialised fails the job before
 * anything is spawned. While the child runs, its output lines pass through parse_worker_event and
 * apply_worker_event into the job, and a repeated pass carries the user's cancel to the child.
 * Once it has ended, the code after run_child settles whatever the events left open. The first
 * final phase stands, and the status is read and changed only under its lock.
 */
#include "render/render_worker.h"

#include <algorithm>
#include <utility>

#include "core/cancel_flag.h"
#include "core/child_runner.h"
#include "core/process.h"
#include "core/text.h"
#include "render/render_runtime.h"
#include "render/worker_events.h"

namespace velmo::render {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The first limit counts bytes, the second characters. 5000 bytes of ASCII errors are kept as 4096
// and shown as 2000, while 4096 bytes of three-byte characters hold only 1365 whole ones, so there
// the byte limit decides.
constexpr std::size_t kStderrHead = 4096;
constexpr std::size_t kStderrInMessage = 2000;

// Appends as it recurses, so after false `out` holds a fragment that must be thrown away, as
// write_sorted_json does.
bool write_sorted(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::vector<const std::string*> keys;
      for (const auto& [key, _] : v.items()) keys.push_back(&key);
      // std::string compares bytes as unsigned values, so "B" comes before "a" and non-ASCII keys
      // come after ASCII ones.
      std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
      out += '{';
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ',';
        // Wrapping the key as a JSON string sends it through the string case, with the same UTF-8
        // check and escaping as a value.
        if (!write_sorted(Json(*keys[i]), out)) return false;
        out += ':';
        if (!write_sorted(v.at(*keys[i]), out)) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        if (!write_sorted(v[i], out)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::string:
      // dump() throws on invalid UTF-8 by default; checking first turns that into a plain false.
      if (!core::is_valid_utf8(v.get_ref<const std::string&>())) return false;
      out += v.dump();
      return true;
    default:
      out += v.dump();
      return true;
  }
}

// An unset option leaves its key out altogether instead of writing null.
Json options_json(const ExportOptions& o) {
  Json out = Json::object();
  if (o.audio_bitrate_kbps) out["audioBitrateKbps"] = *o.audio_bitrate_kbps;
  if (o.fps) out["fps"] = *o.fps;
  if (o.height) out["height"] = *o.height;
  if (o.pixel_format) out["pixelFormat"] = *o.pixel_format;
  if (o.prores_profile) out["proresProfile"] = *o.prores_profile;
  if (o.rate_control) {
    if (const auto* crf = std::get_if<RateControlCrf>(&*o.rate_control)) {
      // A braced list of pairs that each begin with a string becomes an object: a crf of 18 gives
      // {"mode":"crf","value":18}.
      out["rateControl"] = Json{{"mode", "crf"}, {"value", crf->value}};
    } else {
      const auto& bitrate = std::get<RateControlBitrate>(*o.rate_control);
      out["rateControl"] = Json{{"kbps", bitrate.kbps}, {"mode", "bitrate"}};
    }
  }
  if (o.speed) out["speed"] = *o.speed;
  if (o.width) out["width"] = *o.width;
  return out;
}

// Takes the status lock itself, so the caller must not be holding it. A lock that cannot be had
// reads as "not failed".
bool job_failed(RenderJob& job) {
  auto held = job.status.lock();
  return held && (*held)->phase == ExportPhase::error;
}

}  // namespace

std::optional<std::string> write_sorted_json(const Json& value) {
  std::string out;
  if (!write_sorted(value, out)) return std::nullopt;
  return out;
}

std::optional<std::string> worker_paths_json(const fs::path& runtime_dir) {
  return write_sorted_json(Json{{"binariesDirectory", (runtime_dir / "binaries").string()},
                                {"browserExecutable", (runtime_dir / RUNTIME_BROWSER).string()},
                                {"compositionDirectory", (runtime_dir / "composition").string()}});
}

std::optional<std::string> worker_start_line(const Json& input_props, const std::string& encoder,
                                             const std::optional<ExportOptions>& options,
                                             const fs::path& output_path,
                                             const std::optional<PreparedMedia>& prepared) {
  Json job = Json::object();
  job["encoder"] = encoder;
  job["inputProps"] = input_props;
  job["outputPath"] = output_path.string();
  if (options) job["options"] = options_json(*options);
  if (prepared) {
    job["assetDirectory"] = prepared->folder.string();
    // Starting from an array keeps the member "[]" when there are no assets; a default Json would
    // be written as null.
    Json assets = Json::array();
    for (const auto& a : prepared->assets) assets.push_back({{"id", a.id}, {"path", a.file_name}});
    job["assets"] = std::move(assets);
  }
  auto text = write_sorted_json(Json{{"job", std::move(job)}, {"type", "start"}});
  if (!text) return std::nullopt;
  // Line feeds inside strings are escaped by dump(), so this is the only raw one and the whole job
  // stays on one line.
  return *text + "\n";
}

std::vector<std::string> worker_environment() {
  static constexpr std::string_view kPassed[] = {
      "HOME", "TMPDIR", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  return core::environment_pass_list(kPassed);
}

void run_render_worker(const fs::path& runtime_dir, const Json& input_props,
                       const std::string& encoder, const std::optional<ExportOptions>& options,
                       const fs::path& output_path, std::shared_ptr<RenderJob> job,
                       CancelReceiver cancel, const std::optional<PreparedMedia>& prepared,
                       const WorkerTimings& timings) {
  const auto paths = worker_paths_json(runtime_dir);
  auto start_line = worker_start_line(input_props, encoder, options, output_path, prepared);
  if (!paths || !start_line) {
    // A path that is not UTF-8 cannot be written into the protocol.
    fail_render_job(*job, std::string(RENDERER_NOT_STARTED));
    return;
  }
  core::ChildRun run;
  run.spawn.program = runtime_dir / RUNTIME_NODE;
  run.spawn.args = {(runtime_dir / RUNTIME_WORKER).string(), *paths};
  run.spawn.env = worker_environment();
  run.spawn.cwd = runtime_dir;
  // The runner reads both outputs before the first byte goes in: a worker that logs more than a
  // pipe holds before it reads its input must not stall the job.
  run.input = std::move(*start_line);
  run.cancel_input = WORKER_CANCEL_LINE;
  run.grace = timings.cancel_grace;
  run.poll = timings.poll;
  run.drain = timings.reader_drain;

  run.out.lines = true;
  run.out.cap = WORKER_LINE_LIMIT;
  // The callbacks capture locals and parameters by reference, so none may be called after this
  // function returns.
  run.out.take = [&job, &output_path](std::string_view line) {
    const auto event = parse_worker_event(line);
    // Output that is not an event is skipped, so stray text on the worker's stdout does not fail
    // the job.
    if (!event) return core::SinkReply::more;
    apply_worker_event(*job, *event, output_path);
    // An error event or a refused acknowledgement ends the worker with the job.
    const bool ends = !std::holds_alternative<WorkerProgress>(*event) && job_failed(*job);
    // Progress never sets the error phase, so it skips the second lock. After "done" or
    // "cancelled" the worker is left to exit by itself.
    return ends ? core::SinkReply::end_child : core::SinkReply::more;
  };
  // The job fails before the child is ended, so the settling code below finds a final phase and
  // keeps this message.
  run.out.overflow = [&job] {
    fail_render_job(*job, std::string(RESPONSE_TOO_LONG));
    return core::SinkReply::end_child;
  };
  std::string stderr_head;
  run.err = core::append_to(stderr_head, kStderrHead);

  core::CancelFlag cancel_sent;
  run.cancel = cancel_sent.token();
  run.on_pass = [&] {
    // The flag is tested first: once a cancel has been passed on, the receiver is not polled
    // again.
    if (cancel_sent.cancelled() || cancel.try_receive() != CancelReceiver::Poll::message) {
      return;
    }
    bool sound = false;
    // The phase changes before the flag is raised, so the status already reads "cancelling" when
    // the worker is told. The inner scope lets go of the lock before that.
    if (auto held = job->status.lock()) {
      sound = true;
      if (!is_final_phase((*held)->phase)) (*held)->phase = ExportPhase::cancelling;
    }
    // A worker that still runs hears the cancel even when its job is final already.
    if (sound) cancel_sent.cancel();
  };

  const auto ran = core::run_child(run);
  if (std::holds_alternative<core::ChildNotStarted>(ran.outcome)) {
    fail_render_job(*job, std::string(RENDERER_NOT_STARTED));
    return;
  }
  // Once the job is final this changes nothing. A start line the user's cancel cut short was not
  // refused: that run is settled as cancelled.
  if (!ran.input_delivered && !cancel_sent.cancelled()) {
    fail_render_job(*job, std::string(TIMELINE_NOT_DELIVERED));
  }

  // Held to the end, so no other holder of the lock can change the phase between this check and
  // the writes below.
  auto held = job->status.lock();
  if (!held || is_final_phase((*held)->phase)) return;
  std::error_code ec;
  // With an error code, exists() returns false instead of throwing, so a path that cannot be
  // examined counts as no output.
  const bool output_exists = fs::exists(output_path, ec);
  // A cancel that left a file behind is not settled as cancelled: it falls through to the error
  // that asks the user to check the file.
  if (cancel_sent.cancelled() && !output_exists) {
    (*held)->phase = ExportPhase::cancelled;
    return;
  }
  // The byte limit may have split the last character, which is why the text is repaired before it
  // is cut. With no stderr the joining space is left at the end and trimmed away below.
  const std::string message =
      std::string(output_exists ? STOPPED_AFTER_OUTPUT : STOPPED_BEFORE_OUTPUT) + " " +
      core::first_characters(core::utf8_lossy(stderr_head), kStderrInMessage);
  (*held)->phase = ExportPhase::error;
  (*held)->error = std::string(core::trim_white_space(message));
}

}  // namespace velmo::render
