// A 24-megapixel JPEG (6000 × 4000) to a 2048 display copy (`make_display_copy`: decode, Lanczos3
// resize, encode and the file write) against ImageMagick's `convert -filter Lanczos -resize
// 2048x2048` and libvips' `vips resize` with the lanczos3 kernel, in the same run, and the two
// halves of our work alone: the full-size decode, and the resize and encode of pixels decoded
// before the clock. Each run is a child process of its own, so "peak_rss_mib" is that run's peak
// resident memory. Tools that are not installed are skipped. The ratios are printed at the end.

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
#include <vector>

#include "native_media/images/image_codec.h"
#include "native_media/images/image_proxy.h"
#include "native_media/images/lanczos_resize.h"

namespace {

namespace fs = std::filesystem;
using namespace velmo::native_media;

constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;

struct Source {
  Source() {
    root = fs::temp_directory_path() / ("velmo-bench-images-" + std::to_string(::getpid()));
    fs::create_directories(root);
    // A photograph-like mix of smooth areas and detail, so the encoders have work to do.
    std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
    std::uint32_t noise = 12345;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        noise = noise * 1664525u + 1013904223u;
        std::uint8_t* p = &rgb[(std::size_t{y} * kWidth + x) * 3];
        p[0] = static_cast<std::uint8_t>(x * 255 / kWidth);
        p[1] = static_cast<std::uint8_t>(y * 255 / kHeight);
        p[2] = static_cast<std::uint8_t>(((x / 40 + y / 40) % 2) * 160 + (noise >> 28));
      }
    }
    jpeg = *encode_display_jpeg(rgb, kWidth, kHeight);
    file = root / "source.jpg";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
  }
  ~Source() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
  fs::path file;
  std::vector<std::uint8_t> jpeg;
};

Source& source() {
  static Source instance;
  return instance;
}

// Runs `work` in a child and reports the child's peak memory and processor time (of all its
// threads: on a loaded machine the steadier figure); false when it failed.
bool run_child(const std::function<int()>& work, double& peak_mib, double& cpu_ms) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work());
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return false;
  peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  return 127;
}

struct Figure {
  double ms = 0;
  double cpu_ms = 0;
  double peak_mib = 0;
};
std::map<std::string, Figure>& figures() {
  static std::map<std::string, Figure> all;
  return all;
}

void measure(benchmark::State& state, const char* name, const std::function<int()>& work) {
  double peak = 0;
  double total_ms = 0;
  double total_cpu_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    double cpu_ms = 0;
    if (!run_child(work, peak, cpu_ms)) {
      state.SkipWithError("the run failed or the tool is missing");
      return;
    }
    total_cpu_ms += cpu_ms;
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["peak_rss_mib"] = peak;
  const auto runs = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = total_cpu_ms / runs;
  figures()[name] = {total_ms / runs, total_cpu_ms / runs, peak};
}

void BM_DisplayCopy(benchmark::State& state) {
  Source& s = source();
  measure(state, "ours", [&] { return make_display_copy(s.jpeg, s.root, "bench", 2048) ? 0 : 1; });
}

void BM_DecodeAlone(benchmark::State& state) {
  Source& s = source();
  measure(state, "our full-size decode alone", [&] { return decode_image(s.jpeg) ? 0 : 1; });
}

void BM_ResizeAndEncodeAlone(benchmark::State& state) {
  Source& s = source();
  static const DecodedImage decoded = *decode_image(s.jpeg);
  measure(state, "our resize and encode alone", [&] {
    const auto [w, h] = display_copy_size(decoded.width, decoded.height, 2048);
    auto resized =
        lanczos3_resize(decoded.pixels, decoded.width, decoded.height, 3, w, h, resize_workers());
    return resized && encode_display_jpeg(*resized, w, h) ? 0 : 1;
  });
}

void BM_ImageMagickConvert(benchmark::State& state) {
  Source& s = source();
  if (!fs::exists("/usr/bin/convert")) return state.SkipWithError("ImageMagick is not installed");
  measure(state, "ImageMagick", [&] {
    return run_tool({"/usr/bin/convert", s.file.string(), "-filter", "Lanczos", "-resize",
                     "2048x2048", "-quality", "85", (s.root / "magick.jpg").string()});
  });
}

void BM_VipsResize(benchmark::State& state) {
  Source& s = source();
  if (!fs::exists("/usr/bin/vips")) return state.SkipWithError("libvips-tools is not installed");
  const std::string scale = std::to_string(2048.0 / kWidth);
  measure(state, "vips", [&] {
    return run_tool({"/usr/bin/vips", "resize", s.file.string(),
                     (s.root / "vips.jpg").string() + "[Q=85]", scale, "--kernel", "lanczos3"});
  });
}

BENCHMARK(BM_DisplayCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DecodeAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ResizeAndEncodeAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ImageMagickConvert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_VipsResize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void print_ratios() {
  const auto& f = figures();
  const auto ours = f.find("ours");
  if (ours == f.end()) return;
  const Figure& o = ours->second;
  std::printf("\ndisplay copy: %.0f ms, processor %.0f ms, peak %.0f MiB\n", o.ms, o.cpu_ms,
              o.peak_mib);
  for (const auto& [name, figure] : f) {
    if (name == ours->first) continue;
    std::printf(
        "  vs %-28s %5.0f ms (ours %.2fx), processor %5.0f ms (ours %.2fx), peak %3.0f MiB"
        " (ours %.2fx)\n",
        name.c_str(), figure.ms, o.ms / figure.ms, figure.cpu_ms, o.cpu_ms / figure.cpu_ms,
        figure.peak_mib, o.peak_mib / figure.peak_mib);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  source();  // the fixture is made before any clock starts
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
