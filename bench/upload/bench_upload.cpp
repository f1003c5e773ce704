// A 512 MiB upload through the whole flow (presign, PUT of the file, record) to a loopback HTTPS
// peer, against the curl tool's `curl -T` of the same file to the same peer in the same iteration.
// The peer runs in a child process, so the peak memory counted is the uploader's alone:
//   ours_MiB/s, curl_MiB/s, ratio (above 1: faster than curl), peak_rss_MiB, rss_growth_MiB
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/api_origins.h"
#include "backend/http/http.h"
#include "curl_tool.h"
#include "https_peer.h"
#include "upload/upload_flow.h"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = 512ull << 20;

std::string g_origin;
std::filesystem::path g_file;

double peak_rss_mib() {
  return static_cast<double>(bench::peak_rss_kib()) / 1024.0;
}

double curl_upload_seconds(const std::string& url) {
  return bench::curl_tool_seconds(
      {"-s", "-f", "-T", g_file, "--cacert", testing::test_ca_file(), "-o", "/dev/null", url});
}

void upload_512MiB(benchmark::State& state) {
  backend::http::set_transport_overrides({testing::test_ca_pem(), {}});
  backend::ApiOrigins origins{backend::default_client_context()};
  if (!backend::apply_api_origins(origins, {g_origin}, std::nullopt)) {
    state.SkipWithError("origins");
    return;
  }
  upload::UploadState uploads;
  const double rss_before = peak_rss_mib();
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    upload::UploadFile file{"bench.bin", "application/octet-stream",
                            upload::PathSource{g_file, nullptr}, kSize};
    const auto start = Clock::now();
    auto answer = upload::start_media_upload(upload::UploadRequest{
        std::move(file), std::nullopt, origins, uploads, g_origin, "tok", {}});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!answer || answer->status != 201) {
      state.SkipWithError(answer ? answer->body.c_str() : answer.error().c_str());
      return;
    }
    state.SetIterationTime(seconds);
    ours += seconds;
    const double curl = curl_upload_seconds(g_origin + "/store/bench");
    if (curl < 0) {
      state.SkipWithError("the curl tool failed");
      return;
    }
    theirs += curl;
  }
  const double mib = static_cast<double>(state.iterations() * kSize) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["ours_MiB/s"] = mib / ours;
  state.counters["curl_MiB/s"] = mib / theirs;
  state.counters["ratio"] = theirs / ours;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["rss_growth_MiB"] = peak_rss_mib() - rss_before;
}
BENCHMARK(upload_512MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The peer in a child made before any thread exists; it shares the parent's test CA and ends
// when the parent closes the pipe.
pid_t start_peer_process(std::string& origin) {
  (void)testing::test_ca_pem();
  (void)testing::test_ca_file();
  int to_parent[2];
  int to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    {
      testing::HttpsPeer peer;
      peer.reply("/v1/assets/uploads/presign",
                 testing::PeerReply{.headers = {{"Content-Type", "application/json"}},
                                    .body = "{\"uploadUrl\":\"" + peer.url("/store/bench") +
                                            "\",\"assetUrl\":\"https://cdn.test/a\"}"});
      peer.reply("/store/bench", testing::PeerReply{});
      peer.reply("/v1/assets/uploads/record",
                 testing::PeerReply{.body = R"({"url":"https://cdn.test/r"})"});
      const std::string line = peer.origin() + "\n";
      (void)!write(to_parent[1], line.data(), line.size());
      char byte = 0;
      (void)!read(to_child[0], &byte, 1);  // until the parent closes it
    }
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  char buffer[128] = {};
  const ssize_t got = read(to_parent[0], buffer, sizeof buffer - 1);
  close(to_parent[0]);
  if (got <= 0) return -1;
  origin.assign(buffer, static_cast<std::size_t>(got));
  while (!origin.empty() && origin.back() == '\n') origin.pop_back();
  // The write end stays open in this process until it exits.
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t peer = start_peer_process(g_origin);
  if (peer < 0) {
    std::fprintf(stderr, "cannot start the peer\n");
    return 1;
  }
  g_file =
      std::filesystem::temp_directory_path() / ("velmo-bench-upload-" + std::to_string(getpid()));
  {
    std::ofstream out(g_file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (std::uint64_t i = 0; i < (kSize >> 20); ++i) out.write(block.data(), block.size());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(g_file);
  kill(peer, SIGTERM);
  waitpid(peer, nullptr, 0);
  return 0;
}
