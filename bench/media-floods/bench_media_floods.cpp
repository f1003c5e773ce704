// Peak memory and time of the engine's FFmpeg and ffprobe runs when the program floods an output:
// a stand-in FFmpeg that writes one 256 MiB line or nine 50 MiB lines to its standard error and
// fails, and a stand-in ffprobe that writes 512 MiB to its standard output or 256 MiB to its
// standard error. Each run is a child process of its own, so "peak_rss_mib" is that run's peak
// resident set; "quiet" is the same run of a program that prints nothing, the floor to compare
// with. The stand-ins are written before any benchmark starts; each run checks the text it ends
// with, so a figure belongs to a run that read the whole flood.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "core/child_runner.h"
#include "job_shim.h"
#include "native_media/ffmpeg.h"
#include "native_media/media_probe.h"

namespace {

namespace fs = std::filesystem;
namespace nm = velmo::native_media;

struct StandIns {
  fs::path dir = fs::temp_directory_path() / ("velmo-bench-floods-" + std::to_string(::getpid()));
  StandIns() { fs::create_directories(dir); }
  ~StandIns() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path write(const std::string& name, const std::string& script) {
    const fs::path file = dir / name;
    std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }
};

StandIns& stand_ins() {
  static StandIns made;
  return made;
}

constexpr const char* kLetters = " | tr '\\0' e";

std::string flood(std::size_t bytes) {
  return "head -c " + std::to_string(bytes) + " /dev/zero";
}

// Runs `work` in a child; its peak memory, and false when it failed.
bool run_child(const std::function<bool()>& work, double& peak_mib) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return false;
  peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::map<std::string, std::pair<double, double>>& figures() {
  static std::map<std::string, std::pair<double, double>> all;
  return all;
}

void measure(benchmark::State& state, const std::string& name, const std::function<bool()>& work) {
  double peak = 0;
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!run_child(work, peak)) {
      state.SkipWithError("the run did not end with the text expected");
      return;
    }
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["peak_rss_mib"] = peak;
  figures()[name] = {total_ms / static_cast<double>(state.iterations()), peak};
}

// An FFmpeg run as the analysis and proxy steps make it, of the stand-in.
bool ffmpeg_fails_with(const fs::path& program, const std::string& text) {
  nm::FfmpegRun run;
  run.program = program;
  run.args = {"-i", "unused"};
  const auto outcome = nm::run_ffmpeg(run);
  const auto* failed = std::get_if<nm::FfmpegFailed>(&outcome);
  return failed != nullptr && failed->text == text;
}

bool ffprobe_fails_with(const fs::path& program, const std::string& text) {
  const auto probed = nm::run_ffprobe(program, "unused");
  return !probed && probed.error() == text;
}

void BM_FfmpegQuiet(benchmark::State& state) {
  const auto program = stand_ins().write("ffmpeg-quiet", "exit 1");
  measure(state, "FFmpeg, nothing printed",
          [&] { return ffmpeg_fails_with(program, "FFmpeg exited with exit code: 1"); });
}

void BM_FfmpegOneLongLine(benchmark::State& state) {
  const auto program =
      stand_ins().write("ffmpeg-line", flood(256u << 20) + kLetters + " >&2; exit 1");
  measure(state, "FFmpeg, one 256 MiB line on standard error",
          [&] { return ffmpeg_fails_with(program, std::string(400, 'e')); });
}

void BM_FfmpegNineLines(benchmark::State& state) {
  const auto program =
      stand_ins().write("ffmpeg-lines", "for i in 1 2 3 4 5 6 7 8 9; do " + flood(50u << 20) +
                                            kLetters + "; echo; done >&2; exit 1");
  measure(state, "FFmpeg, nine 50 MiB lines on standard error",
          [&] { return ffmpeg_fails_with(program, std::string(400, 'e')); });
}

void BM_FfprobeQuiet(benchmark::State& state) {
  const auto program = stand_ins().write("ffprobe-quiet", "exit 0");
  measure(state, "ffprobe, nothing printed",
          [&] { return ffprobe_fails_with(program, "ffprobe output is not JSON"); });
}

void BM_FfprobeLongOutput(benchmark::State& state) {
  const auto program = stand_ins().write("ffprobe-output", flood(512u << 20));
  measure(state, "ffprobe, 512 MiB on standard output",
          [&] { return ffprobe_fails_with(program, "ffprobe output is not JSON"); });
}

void BM_FfprobeLongError(benchmark::State& state) {
  const auto program =
      stand_ins().write("ffprobe-error", flood(256u << 20) + kLetters + " >&2; exit 1");
  measure(state, "ffprobe, 256 MiB on standard error",
          [&] { return ffprobe_fails_with(program, "ffprobe failed: " + std::string(300, 'e')); });
}

BENCHMARK(BM_FfmpegQuiet)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FfmpegOneLongLine)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FfmpegNineLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FfprobeQuiet)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FfprobeLongOutput)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FfprobeLongError)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!velmo::bench::use_job_shim(VELMO_BENCH_JOB_SHIM)) return 1;
  (void)stand_ins();
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-46s %10s %10s\n", "run", "ms", "peak MiB");
  for (const auto& [name, figure] : figures()) {
    std::printf("%-46s %10.0f %10.1f\n", name.c_str(), figure.first, figure.second);
  }
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) std::printf("load average (1 min): %.1f\n", load[0]);
  return 0;
}
