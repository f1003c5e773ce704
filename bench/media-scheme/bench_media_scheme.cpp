// 4 MiB range answers of the media scheme server against a plain pread of the same bytes, from
// one 64 MiB proxy in a temporary cache (in the page cache after the first pass). The ratio of
// the two rates is the server's own cost: routing, opening, the header and the answer's buffer.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "native_media/cache_paths.h"
#include "native_media/scheme_server.h"

namespace {

namespace fs = std::filesystem;
using velmo::native_media::proxy_path;

constexpr std::uint64_t kFile = 64ull << 20;
constexpr std::uint64_t kRange = 4ull << 20;

struct Cache {
  Cache() {
    root = fs::temp_directory_path() / ("velmo-bench-media-" + std::to_string(::getpid()));
    file = proxy_path(root, key);
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < kFile; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
  }
  ~Cache() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  const std::string key = std::string(64, 'e');
  fs::path root;
  fs::path file;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

std::uint64_t offset_of(std::int64_t i) {
  return (static_cast<std::uint64_t>(i) * 7 % (kFile / kRange)) * kRange;
}

void BM_SchemeRange4MiB(benchmark::State& state) {
  Cache& c = cache();
  const std::string path = "/proxy/" + c.key + ".mp4";
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::uint64_t start = offset_of(i++);
    const velmo::host::Headers headers = {
        {"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + kRange - 1)}};
    auto response = velmo::native_media::serve_media_scheme(c.root, "GET", path, headers);
    if (response.status != 206 || response.body.size() != kRange) {
      state.SkipWithError("unexpected answer");
      break;
    }
    benchmark::DoNotOptimize(response.body.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kRange));
}
BENCHMARK(BM_SchemeRange4MiB)->Unit(benchmark::kMillisecond);

void BM_Pread4MiB(benchmark::State& state) {
  Cache& c = cache();
  const int fd = ::open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
  std::int64_t i = 0;
  for (auto _ : state) {
    // A fresh buffer per answer, as the server needs one.
    std::vector<std::uint8_t> buffer(kRange);
    const ssize_t n = ::pread(fd, buffer.data(), kRange, static_cast<off_t>(offset_of(i++)));
    if (n != static_cast<ssize_t>(kRange)) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kRange));
}
BENCHMARK(BM_Pread4MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
