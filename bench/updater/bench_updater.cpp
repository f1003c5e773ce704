// The updater against a loopback HTTPS peer: a 512 MiB package downloaded and verified, the way
// the updater does it (streamed into an unnamed file while hashed) and kept whole in memory as it
// once was, and a release feed that answers 700 MiB where a manifest belongs. Each reports its
// peak memory: the highest resident set of this process while it ran (VmHWM, reset before).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backend/http/http.h"
#include "config/version.h"
#include "https_peer.h"
#include "minisign_keys.h"
#include "updater/updater.h"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kPackage = std::uint64_t{512} << 20;
constexpr std::uint64_t kFeedAnswer = std::uint64_t{700} << 20;

// The peak resident set is counted afresh from here.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct Fixture {
  testing::HttpsPeer peer;
  testing::MinisignKeys keys;
  std::string signature;
  fs::path folder = fs::temp_directory_path() / ("velmo-bench-updater-" + std::to_string(getpid()));

  Fixture() {
    backend::http::set_transport_overrides({testing::test_ca_pem(), {}});
    peer.reply("/pkg", testing::PeerReply{.generated_bytes = kPackage});
    peer.reply("/feed", testing::PeerReply{.chunked = true, .generated_bytes = kFeedAnswer});
    // The package as the peer sends it, written out in pieces to be signed.
    fs::create_directories(folder);
    const fs::path file = folder / "package";
    {
      std::ofstream out(file, std::ios::binary);
      const auto& pattern = testing::generated_pattern();
      for (std::uint64_t at = 0; at < kPackage; at += pattern.size()) {
        out.write(pattern.data(), static_cast<std::streamsize>(pattern.size()));
      }
    }
    signature = testing::base64_of(keys.sign_file(file));
    fs::remove(file);
  }
  ~Fixture() { fs::remove_all(folder); }

  updater::UpdaterSettings settings() const { return {{peer.url("/feed")}, keys.pubkey_b64()}; }
  updater::Update update() const {
    updater::Update u;
    u.package = {peer.url("/pkg"), signature};
    return u;
  }
};

Fixture& fixture() {
  static Fixture shared;
  return shared;
}

// Times each run of `download` (which answers an error text, empty when the package verified)
// and reports the rate and the highest peak memory of a run.
void measure_package(benchmark::State& state, const std::function<std::string()>& download) {
  double seconds = 0;
  long peak = 0;
  for (auto _ : state) {
    reset_peak();
    const auto start = Clock::now();
    const std::string error = download();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    peak = std::max(peak, peak_kib());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(took);
    seconds += took;
  }
  state.counters["MiB/s"] =
      static_cast<double>(state.iterations() * kPackage) / (1 << 20) / seconds;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
}

void package_streamed_to_file_512MiB(benchmark::State& state) {
  Fixture& f = fixture();
  measure_package(state, [&]() -> std::string {
    auto file = updater::download_update(
        f.settings(), f.update(), {}, [](const core::Json&) {}, f.folder / "updates");
    if (!file) return file.error();
    return file->size == kPackage ? "" : "short package";
  });
}
BENCHMARK(package_streamed_to_file_512MiB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The former way: the whole body in memory, verified once it is all there.
void package_held_in_memory_512MiB(benchmark::State& state) {
  Fixture& f = fixture();
  const backend::http::Client client({});
  measure_package(state, [&]() -> std::string {
    auto response = client.send(backend::http::Request("GET", *url::parse(f.peer.url("/pkg"))));
    if (!response) return response.error().describe();
    std::vector<std::uint8_t> bytes;
    while (true) {
      auto chunk = response->next_chunk();
      if (!chunk) return chunk.error().describe();
      if (chunk->empty()) break;
      bytes.insert(bytes.end(), chunk->begin(), chunk->end());
    }
    if (bytes.size() != kPackage) return "short package: " + std::to_string(bytes.size());
    auto verified = testing::verify_package(f.keys.pubkey_b64(), f.signature, bytes);
    return verified ? "" : verified.error();
  });
}
BENCHMARK(package_held_in_memory_512MiB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A feed answering 700 MiB, chunked: the check ends at the manifest limit.
void oversized_manifest_refused_700MiB(benchmark::State& state) {
  Fixture& f = fixture();
  long peak = 0;
  for (auto _ : state) {
    reset_peak();
    auto checked = updater::check_for_update(f.settings(), config::kProgramVersion, {});
    peak = std::max(peak, peak_kib());
    if (checked || checked.error().find("larger than the limit") == std::string::npos) {
      state.SkipWithError("the answer was not refused for its size");
      break;
    }
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
}
BENCHMARK(oversized_manifest_refused_700MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
