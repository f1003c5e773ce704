// Auto-save of a 1 GiB body from a loopback HTTPS peer into a folder on disk, with the curl tool
// writing the same URL to a file in the same folder in the same iteration:
//   ours_MiB/s, curl_MiB/s, ratio (above 1: faster than curl), and peak memory: the growth of
//   this process's peak resident set during the saves and the curl tool's own peak.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/http/http.h"
#include "curl_tool.h"
#include "files/auto_save.h"
#include "https_peer.h"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kBody = 1ull << 30;

testing::HttpsPeer& peer() {
  static testing::HttpsPeer* shared = [] {
    static testing::HttpsPeer p;
    p.reply("/gib", testing::PeerReply{.headers = {{"Content-Type", "video/mp4"}},
                                       .generated_bytes = kBody});
    backend::http::set_transport_overrides({testing::test_ca_pem(), {}});
    return &p;
  }();
  return *shared;
}

using bench::peak_rss_kib;
using bench::ToolRun;

ToolRun curl_tool(const std::string& url, const std::string& out) {
  return bench::curl_tool_run({"-s", "-f", "-o", out, "--cacert", testing::test_ca_file(), url});
}

void save_url_to_dir_1GiB(benchmark::State& state) {
  const std::string url = peer().url("/gib");
  const auto list = backend::new_host_allow_list({peer().origin()}, {});
  const fs::path folder = fs::temp_directory_path() / ("velmo-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  double ours = 0, theirs = 0;
  long curl_peak = 0;
  const long rss_before = peak_rss_kib();
  for (auto _ : state) {
    const auto start = Clock::now();
    auto saved = files::auto_save_url(list, url, folder.string(), "clip.mp4", {});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!saved || fs::file_size(*saved) != kBody) {
      state.SkipWithError("the save failed");
      break;
    }
    state.SetIterationTime(seconds);
    ours += seconds;
    fs::remove(*saved);
    const fs::path out = folder / "curl.mp4";
    const ToolRun curl = curl_tool(url, out.string());
    fs::remove(out);
    if (curl.seconds < 0) {
      state.SkipWithError("the curl tool failed");
      break;
    }
    theirs += curl.seconds;
    curl_peak = std::max(curl_peak, curl.peak_kib);
  }
  fs::remove_all(folder);
  const double mib = static_cast<double>(state.iterations() * kBody) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
  state.counters["ours_MiB/s"] = mib / ours;
  state.counters["curl_MiB/s"] = mib / theirs;
  state.counters["ratio"] = theirs / ours;
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024;
  state.counters["peak_MiB"] = static_cast<double>(peak_rss_kib()) / 1024;
  state.counters["curl_peak_MiB"] = static_cast<double>(curl_peak) / 1024;
}
BENCHMARK(save_url_to_dir_1GiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
