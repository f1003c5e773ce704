// A 24-megapixel JPEG (6000 × 4000) to a 2048 display copy: decode, Lanczos3 resize and encode,
// against ImageMagick's `convert -filter Lanczos -resize 2048x2048` and libvips' `vips resize`
// with the lanczos3 kernel (no shrink-on-load), in the same run. Each run is a child process of
// its own, so "peak_rss_mib" is that run's peak resident memory. Tools that are not installed
// are skipped.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

// Runs `work` in a child and reports the child's peak memory; false when it failed.
bool run_child(const std::function<int()>& work, double& peak_mib) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work());
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return false;
  peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  return 127;
}

void measure(benchmark::State& state, const std::function<int()>& work) {
  double peak = 0;
  for (auto _ : state) {
    if (!run_child(work, peak)) {
      state.SkipWithError("the run failed or the tool is missing");
      return;
    }
  }
  state.counters["peak_rss_mib"] = peak;
}

void BM_DisplayCopy(benchmark::State& state) {
  Source& s = source();
  measure(state, [&] {
    // The pixel work of a display copy; the store is one file write on top.
    auto image = decode_image(s.jpeg);
    if (!image) return 1;
    const auto [w, h] = display_copy_size(image->width, image->height, 2048);
    auto resized = lanczos3_resize(image->pixels, image->width, image->height, 3, w, h);
    if (!resized) return 1;
    image.reset();
    return encode_display_jpeg(*resized, w, h) ? 0 : 1;
  });
}

void BM_ImageMagickConvert(benchmark::State& state) {
  Source& s = source();
  if (!fs::exists("/usr/bin/convert")) return state.SkipWithError("ImageMagick is not installed");
  measure(state, [&] {
    return run_tool({"/usr/bin/convert", s.file.string(), "-filter", "Lanczos", "-resize",
                     "2048x2048", "-quality", "85", (s.root / "magick.jpg").string()});
  });
}

void BM_VipsResize(benchmark::State& state) {
  Source& s = source();
  if (!fs::exists("/usr/bin/vips")) return state.SkipWithError("libvips-tools is not installed");
  const std::string scale = std::to_string(2048.0 / kWidth);
  measure(state, [&] {
    return run_tool({"/usr/bin/vips", "resize", s.file.string(),
                     (s.root / "vips.jpg").string() + "[Q=85]", scale, "--kernel", "lanczos3"});
  });
}

BENCHMARK(BM_DisplayCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ImageMagickConvert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_VipsResize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
