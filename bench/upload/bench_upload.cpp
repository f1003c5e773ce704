// A 512 MiB upload through the whole flow (presign, PUT of the file, record) to a loopback HTTPS
// peer, against the curl tool's `curl -T` of the same file to the same peer in the same iteration.
// The peer runs in a child process, so the peak memory counted is the uploader's alone:
//   ours_MiB/s, curl_MiB/s, ratio (above 1: faster than curl), peak_rss_MiB, rss_growth_MiB
// And one presign POST of the flow, on the API client's kept-alive connection against one made for
// it (a new client each time, so a new TCP and TLS handshake): what sending no POST twice costs
// when each POST takes a fresh connection instead of a body libcurl cannot rewind:
//   ms per POST
// And the reading of a 10 MiB upload_bytes body in its three forms: the raw bytes with their
// header, the legacy JSON text read as it streams, and the legacy text read into a value tree first
// (as the host once did). Each times only the reading and counts the resident memory it added at
// its peak over what the body already took:
//   body_MiB (the IPC body: the bytes, or the JSON text), peak_growth_MiB
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backend/api_client.h"
#include "backend/api_origins.h"
#include "backend/http/http.h"
#include "core/json.h"
#include "curl_tool.h"
#include "host/invocation.h"
#include "https_peer.h"
#include "upload/upload_bytes.h"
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

// Written once, when the upload benchmark first runs.
bool make_upload_file() {
  static const bool made = [] {
    g_file =
        std::filesystem::temp_directory_path() / ("velmo-bench-upload-" + std::to_string(getpid()));
    std::ofstream out(g_file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (std::uint64_t i = 0; i < (kSize >> 20); ++i) out.write(block.data(), block.size());
    return static_cast<bool>(out.flush());
  }();
  return made;
}

double curl_upload_seconds(const std::string& url) {
  return bench::curl_tool_seconds(
      {"-s", "-f", "-T", g_file, "--cacert", testing::test_ca_file(), "-o", "/dev/null", url});
}

constexpr std::size_t kBytesBody = 10485760;

// Resident memory, and its peak since the last reset, in KiB (Linux's own counters).
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

const std::string& legacy_text() {
  static const std::string text = [] {
    std::string out =
        R"({"apiBase":"https://api.test","fileName":"edit.png","contentType":"image/png","bytes":[)";
    for (std::size_t i = 0; i < kBytesBody; ++i) {
      if (i > 0) out += ',';
      out += std::to_string((i * 131) & 255);
    }
    return out + "]}";
  }();
  return text;
}

enum class BodyForm { raw, legacy_stream, legacy_tree };

void read_bytes_body(benchmark::State& state, BodyForm form) {
  const auto raw_bytes = std::make_shared<const std::vector<std::uint8_t>>(kBytesBody, 7);
  const std::string header =
      "%7B%22apiBase%22%3A%22https%3A%2F%2Fapi.test%22%2C%22fileName%22%3A"
      "%22edit.png%22%2C%22contentType%22%3A%22image%2Fpng%22%7D";
  const std::string& text = legacy_text();
  double growth_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!reset_peak_rss()) {
      state.SkipWithError("cannot reset the peak of resident memory");
      return;
    }
    const long before = status_kib("VmRSS:");
    state.ResumeTiming();
    std::size_t size = 0;
    if (form == BodyForm::raw) {
      host::RawBody raw{*raw_bytes, raw_bytes, {{"x-velmo-upload", header}}};
      auto body = upload::upload_bytes_body(raw);
      size = body ? body->bytes.bytes.size() : 0;
    } else if (form == BodyForm::legacy_stream) {
      auto body = upload::upload_bytes_body(host::JsonText{text, nullptr});
      size = body ? body->bytes.bytes.size() : 0;
    } else {
      auto tree = core::parse_json_strict(text, core::DuplicateKeys::refuse);
      if (tree) {
        auto body = upload::upload_bytes_body(std::move(*tree));
        size = body ? body->bytes.bytes.size() : 0;
      }
    }
    state.PauseTiming();
    if (size != kBytesBody) {
      state.SkipWithError("the body was not read");
      return;
    }
    growth_kib = std::max(growth_kib, static_cast<double>(status_kib("VmHWM:") - before));
    state.ResumeTiming();
  }
  state.counters["body_MiB"] =
      static_cast<double>(form == BodyForm::raw ? kBytesBody : text.size()) / (1 << 20);
  state.counters["peak_growth_MiB"] = growth_kib / 1024.0;
}
BENCHMARK_CAPTURE(read_bytes_body, raw_10MiB, BodyForm::raw)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(read_bytes_body, legacy_text_streamed_10MiB, BodyForm::legacy_stream)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(read_bytes_body, legacy_text_as_value_tree_10MiB, BodyForm::legacy_tree)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void upload_512MiB(benchmark::State& state) {
  backend::http::set_transport_overrides({testing::test_ca_pem(), {}});
  backend::ApiOrigins origins{backend::default_client_context()};
  if (!backend::apply_api_origins(origins, {g_origin}, std::nullopt)) {
    state.SkipWithError("origins");
    return;
  }
  if (!make_upload_file()) {
    state.SkipWithError("cannot write the file to upload");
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

enum class Connection { kept, fresh };

void presign_post(benchmark::State& state, Connection connection) {
  backend::http::set_transport_overrides({testing::test_ca_pem(), {}});
  backend::ApiOrigins origins{backend::default_client_context()};
  if (!backend::apply_api_origins(origins, {g_origin}, std::nullopt)) {
    state.SkipWithError("origins");
    return;
  }
  const auto snapshot = backend::snapshot_api_origins(origins);
  const std::string url = g_origin + "/v1/assets/uploads/presign";
  const core::Json body{{"contentType", "image/png"}, {"fileName", "edit.png"}, {"size", 1048576}};
  const auto post = [&](const backend::http::Client& client) {
    auto answer = upload::post_api_json(client, *snapshot, url, "tok", body);
    return answer && answer->status == 200;
  };
  const backend::http::ClientOptions options = backend::api_client_options();
  // The kept connection is made before the clock runs.
  std::optional<backend::http::Client> client(std::in_place, options);
  if (!post(*client)) {
    state.SkipWithError("the presign failed");
    return;
  }
  for (auto _ : state) {
    if (connection == Connection::fresh) {
      state.PauseTiming();
      client.emplace(options);
      state.ResumeTiming();
    }
    if (!post(*client)) {
      state.SkipWithError("the presign failed");
      return;
    }
  }
}
BENCHMARK_CAPTURE(presign_post, kept_connection, Connection::kept)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(presign_post, fresh_connection, Connection::fresh)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_file.empty()) std::filesystem::remove(g_file);
  kill(peer, SIGTERM);
  waitpid(peer, nullptr, 0);
  return 0;
}
