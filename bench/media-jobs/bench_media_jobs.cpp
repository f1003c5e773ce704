// The media engine's FFmpeg runs against the same commands started directly: the peaks of a
// 10-minute stereo source (decode, down-mix, fold), an editing proxy of a 10 s 720p clip, and a
// program that exits at once (what a run costs beyond the child's work). The direct runs get the
// same arguments, with standard output on a pipe this program drains, as the engine's reader does.
// The ratio of each pair is the engine's own cost: its pipes, the shim, the poll and priority;
// the direct runs are timed once more at the engine's priority, which separates that from the
// rest. The sources are made before any benchmark starts.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/child_runner.h"
#include "core/process.h"
#include "job_shim.h"
#include "native_media/ffmpeg.h"
#include "native_media/media_analysis.h"
#include "native_media/media_proxy.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace nm = velmo::native_media;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

enum class Priority { normal, engine };

// The program (FFmpeg unless told) with these arguments, standard output drained from a pipe,
// standard error discarded; true when it exited with 0.
bool run_direct(std::vector<std::string> args, Priority priority = Priority::normal,
                const char* program = kFfmpeg) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int started = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (started == 0 && priority == Priority::engine) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), velmo::core::kLowPriorityNice);
  }
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(out[0]);
  if (started != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Sources {
  fs::path dir = fs::temp_directory_path() / ("velmo-bench-jobs-" + std::to_string(::getpid()));
  fs::path tone = dir / "tone.m4a";
  fs::path clip = dir / "clip.mp4";
  bool made = false;
  Sources() {
    fs::create_directories(dir);
    made = run_direct({"-nostdin", "-y", "-f", "lavfi", "-i", "sine=f=440:d=600", "-ac", "2",
                       "-c:a", "aac", tone.string()}) &&
           run_direct({"-nostdin",  "-y",         "-f",
                       "lavfi",     "-i",         "testsrc=s=1280x720:r=30:d=10",
                       "-f",        "lavfi",      "-i",
                       "sine=d=10", "-ac",        "2",
                       "-c:v",      "libx264",    "-preset",
                       "ultrafast", "-c:a",       "aac",
                       "-shortest", clip.string()});
  }
  ~Sources() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Sources& sources() {
  static Sources made;
  return made;
}

// FFmpeg's own processor time (user and system) per run, as a counter: equal figures with unequal
// times point at waiting, not work.
class ChildProcessorTime {
 public:
  explicit ChildProcessorTime(benchmark::State& state) : state_(state), start_(used()) {}
  ~ChildProcessorTime() {
    state_.counters["ffmpeg_cpu_ms"] =
        benchmark::Counter(used() - start_, benchmark::Counter::kAvgIterations);
  }

 private:
  static double used() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
  }
  benchmark::State& state_;
  double start_;
};

const nm::ProbeResult kTone{600, 0, 0, false, true};
const nm::ProbeResult kClip{10, 1280, 720, true, true};

std::vector<std::string> peaks_arguments() {
  return nm::analysis_arguments(sources().tone, kTone, nm::sprite_grid(600), {});
}

void BM_PeaksRun(benchmark::State& state) {
  const ChildProcessorTime cpu(state);
  for (auto _ : state) {
    nm::PeaksAccumulator accumulator;
    nm::FfmpegRun run;
    run.program = kFfmpeg;
    run.args = peaks_arguments();
    // The analysis step's reader.
    run.on_stdout = [&accumulator](std::span<const std::uint8_t> chunk) {
      accumulator.fold(chunk);
    };
    run.report = [](double) {};
    const auto outcome = nm::run_ffmpeg(run);
    if (!std::holds_alternative<nm::FfmpegFinished>(outcome)) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(accumulator.finish());
  }
}

void peaks_command(benchmark::State& state, Priority priority) {
  const auto args = peaks_arguments();
  const ChildProcessorTime cpu(state);
  for (auto _ : state) {
    if (!run_direct(args, priority)) state.SkipWithError("ffmpeg failed");
  }
}
void BM_PeaksCommandDirect(benchmark::State& state) {
  peaks_command(state, Priority::normal);
}
void BM_PeaksCommandDirectNiced(benchmark::State& state) {
  peaks_command(state, Priority::engine);
}

constexpr nm::ProxyEncoder kX264 = nm::ProxyEncoder::libx264;

void BM_ProxyRun(benchmark::State& state) {
  const fs::path out = sources().dir / "proxy.mp4.part";
  const ChildProcessorTime cpu(state);
  for (auto _ : state) {
    nm::ProxyTranscode transcode{kFfmpeg, sources().clip, out, {kX264}, kClip, nullptr, nullptr};
    const auto outcome = nm::proxy_transcode_task(transcode);
    if (!std::holds_alternative<nm::ProxyDone>(outcome)) state.SkipWithError("proxy failed");
  }
}

void proxy_command(benchmark::State& state, Priority priority) {
  const auto args = nm::proxy_arguments(sources().clip, sources().dir / "direct.mp4", kClip, kX264);
  const ChildProcessorTime cpu(state);
  for (auto _ : state) {
    if (!run_direct(args, priority)) state.SkipWithError("ffmpeg failed");
  }
}
void BM_ProxyCommandDirect(benchmark::State& state) {
  proxy_command(state, Priority::normal);
}
void BM_ProxyCommandDirectNiced(benchmark::State& state) {
  proxy_command(state, Priority::engine);
}

// What a run costs the engine beyond the child's own work, shown with a program that exits at
// once: the start, the shim and the wait for the exit.
void BM_EngineRunOfTrue(benchmark::State& state) {
  for (auto _ : state) {
    nm::FfmpegRun run;
    run.program = "/bin/true";
    run.on_stdout = [](std::span<const std::uint8_t>) {};
    run.report = [](double) {};
    if (!std::holds_alternative<nm::FfmpegFinished>(nm::run_ffmpeg(run))) {
      state.SkipWithError("run failed");
    }
  }
}
void true_command(benchmark::State& state, Priority priority) {
  for (auto _ : state) {
    if (!run_direct({}, priority, "/bin/true")) state.SkipWithError("true failed");
  }
}
void BM_TrueCommandDirect(benchmark::State& state) {
  true_command(state, Priority::normal);
}
void BM_TrueCommandDirectNiced(benchmark::State& state) {
  true_command(state, Priority::engine);
}
// Repetitions of a few runs each; the ratios take the medians.
#define MEDIA_BENCH(fn, runs)         \
  BENCHMARK(fn)                       \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Iterations(runs)              \
      ->Repetitions(5)                \
      ->ReportAggregatesOnly(true)
MEDIA_BENCH(BM_EngineRunOfTrue, 20);
MEDIA_BENCH(BM_TrueCommandDirect, 20);
MEDIA_BENCH(BM_TrueCommandDirectNiced, 20);
MEDIA_BENCH(BM_PeaksRun, 1);
MEDIA_BENCH(BM_PeaksCommandDirect, 1);
MEDIA_BENCH(BM_PeaksCommandDirectNiced, 1);
MEDIA_BENCH(BM_ProxyRun, 1);
MEDIA_BENCH(BM_ProxyCommandDirect, 1);
MEDIA_BENCH(BM_ProxyCommandDirectNiced, 1);

// The console table, and each benchmark's median time in milliseconds kept for the ratios (a
// single run's time when run without repetitions).
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        ms[run.run_name.function_name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Iteration) {
        ms.try_emplace(run.run_name.function_name, run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms;
};

void print_ratio(const Recorder& recorder, const char* what, const std::string& engine,
                 const std::string& direct) {
  const auto e = recorder.ms.find(engine);
  const auto d = recorder.ms.find(direct);
  const auto n = recorder.ms.find(direct + "Niced");
  if (e == recorder.ms.end() || d == recorder.ms.end()) return;
  std::printf("%s: engine %.0f ms, same command %.0f ms, ratio %.3f (%+.0f ms)", what, e->second,
              d->second, e->second / d->second, e->second - d->second);
  if (n != recorder.ms.end()) {
    std::printf("; at the engine's priority %.0f ms, ratio %.3f (%+.0f ms)", n->second,
                e->second / n->second, e->second - n->second);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!velmo::bench::use_job_shim(VELMO_BENCH_JOB_SHIM)) return 1;
  if (!sources().made) {
    std::fprintf(stderr, "ffmpeg could not make the sources\n");
    return 1;
  }
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  std::printf("\n");
  print_ratio(recorder, "peaks, 10 min stereo", "BM_PeaksRun", "BM_PeaksCommandDirect");
  print_ratio(recorder, "proxy, 10 s 720p", "BM_ProxyRun", "BM_ProxyCommandDirect");
  print_ratio(recorder, "a program that exits at once", "BM_EngineRunOfTrue",
              "BM_TrueCommandDirect");
  double load[3];
  if (::getloadavg(load, 3) == 3) {
    std::printf("load average %.1f / %.1f / %.1f\n", load[0], load[1], load[2]);
  }
  benchmark::Shutdown();
  return 0;
}
