// The media engine's FFmpeg runs against FFmpeg alone: the peaks of a 10-minute stereo source
// (decode, down-mix, fold) against decoding the same source to null, and an editing proxy run
// against the same command started directly. The ratio of each pair is the engine's own cost:
// the pipes, the reader threads, the fold and the progress handling.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "native_media/ffmpeg.h"
#include "native_media/media_analysis.h"
#include "native_media/media_proxy.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace nm = velmo::native_media;

bool run_direct(std::vector<std::string> args) {
  args.insert(args.begin(), "ffmpeg");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int started = posix_spawn(&pid, "/usr/bin/ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Sources {
  fs::path dir = fs::temp_directory_path() / ("velmo-bench-jobs-" + std::to_string(::getpid()));
  fs::path tone = dir / "tone.m4a";
  fs::path clip = dir / "clip.mp4";
  Sources() {
    fs::create_directories(dir);
    run_direct({"-nostdin", "-y", "-f", "lavfi", "-i", "sine=f=440:d=600", "-ac", "2", "-c:a",
                "aac", tone.string()});
    run_direct(
        {"-nostdin",  "-y",         "-f",      "lavfi",     "-i",   "testsrc=s=1280x720:r=30:d=10",
         "-f",        "lavfi",      "-i",      "sine=d=10", "-ac",  "2",
         "-c:v",      "libx264",    "-preset", "ultrafast", "-c:a", "aac",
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

void BM_PeaksOfTenMinutes(benchmark::State& state) {
  const nm::ProbeResult probe{600, 0, 0, false, true};
  for (auto _ : state) {
    auto accumulator = std::make_shared<nm::PeaksAccumulator>();
    nm::FfmpegRun run;
    run.program = "/usr/bin/ffmpeg";
    run.args = nm::analysis_arguments(sources().tone, probe, nm::sprite_grid(600), {});
    run.on_stdout = [&accumulator](std::span<const std::uint8_t> chunk) {
      accumulator->fold(chunk);
    };
    run.report = [](double) {};
    const auto outcome = nm::run_ffmpeg(run);
    if (!std::holds_alternative<nm::FfmpegFinished>(outcome)) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(accumulator->finish());
  }
}
BENCHMARK(BM_PeaksOfTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FfmpegDecodeToNull(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_direct({"-nostdin", "-i", sources().tone.string(), "-f", "null", "-"})) {
      state.SkipWithError("ffmpeg failed");
    }
  }
}
BENCHMARK(BM_FfmpegDecodeToNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

const nm::ProbeResult kClip{10, 1280, 720, true, true};

void BM_ProxyRun(benchmark::State& state) {
  const fs::path out = sources().dir / "proxy.mp4.part";
  for (auto _ : state) {
    nm::ProxyTranscode transcode{"/usr/bin/ffmpeg", sources().clip, out, {4}, kClip,
                                 nullptr,           nullptr};
    const auto outcome = nm::proxy_transcode_task(transcode);
    if (!std::holds_alternative<nm::ProxyDone>(outcome)) state.SkipWithError("proxy failed");
  }
}
BENCHMARK(BM_ProxyRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ProxyCommandDirect(benchmark::State& state) {
  const fs::path out = sources().dir / "direct.mp4";
  for (auto _ : state) {
    if (!run_direct(nm::proxy_arguments(sources().clip, out, kClip, 4))) {
      state.SkipWithError("ffmpeg failed");
    }
  }
}
BENCHMARK(BM_ProxyCommandDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
