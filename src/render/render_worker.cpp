#include "render/render_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "core/process.h"
#include "core/text.h"
#include "render/render_runtime.h"
#include "render/worker_events.h"

namespace velmo::render {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::size_t kReadSize = 8192;
constexpr std::size_t kStderrHead = 4096;
constexpr std::size_t kStderrInMessage = 2000;
constexpr int kReaderPollMs = 50;

bool write_sorted(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::vector<const std::string*> keys;
      for (const auto& [key, _] : v.items()) keys.push_back(&key);
      std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
      out += '{';
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ',';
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
      if (!core::is_valid_utf8(v.get_ref<const std::string&>())) return false;
      out += v.dump();
      return true;
    default:
      out += v.dump();
      return true;
  }
}

Json options_json(const ExportOptions& o) {
  Json out = Json::object();
  if (o.audio_bitrate_kbps) out["audioBitrateKbps"] = *o.audio_bitrate_kbps;
  if (o.fps) out["fps"] = *o.fps;
  if (o.height) out["height"] = *o.height;
  if (o.pixel_format) out["pixelFormat"] = *o.pixel_format;
  if (o.prores_profile) out["proresProfile"] = *o.prores_profile;
  if (o.rate_control) {
    if (const auto* crf = std::get_if<RateControlCrf>(&*o.rate_control)) {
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

// What the reader threads share with the supervising loop.
struct ReaderControl {
  std::atomic<bool> stop{false};      // set after the drain time: give up waiting for the end
  std::atomic<bool> end_tree{false};  // the program failed the job while the worker runs
  std::atomic<bool> out_done{false};
  std::atomic<bool> err_done{false};
  std::mutex mutex;
  std::string stderr_text;
};

// Waits for data; false once the reader should stop (asked to, or the stream failed).
enum class Ready { data, stop, failed };
Ready wait_readable(int fd, const ReaderControl& control) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kReaderPollMs);
    if (r > 0) return Ready::data;
    if (r < 0 && errno != EINTR) return Ready::failed;
    if (control.stop.load()) return Ready::stop;
  }
}

bool job_failed(RenderJob& job) {
  auto held = job.status.lock();
  return held && (*held)->phase == ExportPhase::error;
}

void read_renderer_events(core::UniqueFd fd, std::shared_ptr<RenderJob> job, fs::path output_path,
                          std::shared_ptr<ReaderControl> control) {
  std::string line;
  char buffer[kReadSize];
  auto deliver = [&](std::string_view text) {
    if (auto event = parse_worker_event(text)) {
      apply_worker_event(*job, *event, output_path);
      // An error event or a refused acknowledgement ends the worker with the job.
      if (!std::holds_alternative<WorkerProgress>(*event) && job_failed(*job)) {
        control->end_tree = true;
      }
    }
  };
  auto too_long = [&] {
    fail_render_job(*job, std::string(RESPONSE_TOO_LONG));
    control->end_tree = true;
  };
  bool over = false;
  while (!over && wait_readable(fd.get(), *control) == Ready::data) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      const auto take = lf == std::string_view::npos ? chunk.size() : lf + 1;
      line.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (line.size() > WORKER_LINE_LIMIT) {
        too_long();
        over = true;
        break;
      }
      if (lf != std::string_view::npos) {
        deliver(line);
        line.clear();
      }
    }
  }
  if (!over && !line.empty()) deliver(line);
  control->out_done = true;
}

void capture_renderer_stderr(core::UniqueFd fd, std::shared_ptr<ReaderControl> control) {
  std::string head;
  char buffer[kStderrHead];
  while (wait_readable(fd.get(), *control) == Ready::data) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;  // no retry, as the head is only for messages
    const auto keep = std::min(static_cast<std::size_t>(n), kStderrHead - head.size());
    head.append(buffer, keep);
  }
  std::lock_guard lock(control->mutex);
  control->stderr_text = core::utf8_lossy(head);
  control->err_done = true;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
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
    Json assets = Json::array();
    for (const auto& a : prepared->assets) assets.push_back({{"id", a.id}, {"path", a.file_name}});
    job["assets"] = std::move(assets);
  }
  auto text = write_sorted_json(Json{{"job", std::move(job)}, {"type", "start"}});
  if (!text) return std::nullopt;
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
  using Clock = std::chrono::steady_clock;
  const auto paths = worker_paths_json(runtime_dir);
  const auto start_line = worker_start_line(input_props, encoder, options, output_path, prepared);
  if (!paths || !start_line) {
    // A path that is not UTF-8 cannot be written into the protocol.
    fail_render_job(*job, std::string(RENDERER_NOT_STARTED));
    return;
  }
  core::SpawnOptions spawn;
  spawn.program = runtime_dir / RUNTIME_NODE;
  spawn.args = {(runtime_dir / RUNTIME_WORKER).string(), *paths};
  spawn.env = worker_environment();
  spawn.cwd = runtime_dir;
  auto child = core::spawn_process(spawn);
  if (!child) {
    fail_render_job(*job, std::string(RENDERER_NOT_STARTED));
    return;
  }

  // Both readers run before the first byte goes in: a worker that logs more than a pipe holds
  // before it reads its input must not stall the job.
  auto control = std::make_shared<ReaderControl>();
  std::thread out_reader(read_renderer_events, std::move(child->stdout_pipe), job, output_path,
                         control);
  std::thread err_reader(capture_renderer_stderr, std::move(child->stderr_pipe), control);

  core::UniqueFd input = std::move(child->stdin_pipe);
  std::string pending = *start_line;
  std::size_t start_left = start_line->size();
  bool input_broken = !set_nonblocking(input.get());
  std::optional<Clock::time_point> cancel_sent_at;

  // Once the job is final this changes nothing, so a second report is harmless.
  auto fail_start = [&] { fail_render_job(*job, std::string(TIMELINE_NOT_DELIVERED)); };
  auto end_now = [&] {
    child->kill_tree();
    (void)child->wait();
  };

  for (;;) {
    if (!pending.empty() && !input_broken) {
      const ssize_t n = ::write(input.get(), pending.data(), pending.size());
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
        start_left -= std::min(start_left, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        input_broken = true;
        if (start_left > 0) {
          fail_start();
          end_now();
          break;
        }
      }
    }

    if (!cancel_sent_at && cancel.try_receive() == CancelReceiver::Poll::message) {
      bool sound = false;
      if (auto held = job->status.lock()) {
        sound = true;
        if (!is_final_phase((*held)->phase)) (*held)->phase = ExportPhase::cancelling;
      }
      // A worker that still runs hears the cancel even when its job is final already.
      if (sound) {
        pending += WORKER_CANCEL_LINE;
        cancel_sent_at = Clock::now();
      }
    }

    if (cancel_sent_at && Clock::now() - *cancel_sent_at > timings.cancel_grace) {
      end_now();
      break;
    }
    if (control->end_tree.load()) {
      end_now();
      break;
    }
    auto ended = child->try_wait();
    if (!ended) {
      end_now();
      break;
    }
    if (ended->has_value()) break;

    if (!pending.empty() && !input_broken) {
      pollfd p{input.get(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(timings.poll.count()));
    } else {
      std::this_thread::sleep_for(timings.poll);
    }
  }

  // Settlement. What the worker left in its group would hold the pipes open.
  child->kill_group();
  input.reset();
  if (start_left > 0) fail_start();  // it never received its whole input
  const auto drain_until = Clock::now() + timings.reader_drain;
  while ((!control->out_done || !control->err_done) && Clock::now() < drain_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  control->stop = true;
  out_reader.join();
  err_reader.join();
  std::string stderr_text;
  {
    std::lock_guard lock(control->mutex);
    stderr_text = control->stderr_text;
  }

  auto held = job->status.lock();
  if (!held || is_final_phase((*held)->phase)) return;
  std::error_code ec;
  const bool output_exists = fs::exists(output_path, ec);
  if (cancel_sent_at && !output_exists) {
    (*held)->phase = ExportPhase::cancelled;
    return;
  }
  const std::string message =
      std::string(output_exists ? STOPPED_AFTER_OUTPUT : STOPPED_BEFORE_OUTPUT) + " " +
      core::first_characters(stderr_text, kStderrInMessage);
  (*held)->phase = ExportPhase::error;
  (*held)->error = std::string(core::trim_white_space(message));
}

}  // namespace velmo::render
