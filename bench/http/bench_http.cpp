// The network spine against a loopback HTTPS peer:
//   guarded_fetch_256MiB  fetch_with_policy + read_body_into of 256 MiB into heap memory, with the
//                         curl tool fetching the same URL in the same iteration, to /dev/null and
//                         to a file in /dev/shm; ratio = our throughput / curl's
//   guarded_fetch_256MiB_memfd  the same into the memfd answer buffer of the desktop host
//   guarded_fetch_256MiB_discarded  the same with the body dropped as it arrives
//   api_request_small     small api_request calls, one after the other, on the reused connection
//   cancel_latency        from request_stop to the end of a transfer whose peer sends nothing
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "backend/api_client.h"
#include "backend/api_origins.h"
#include "backend/api_request.h"
#include "backend/url_policy.h"
#include "curl_tool.h"
#include "https_peer.h"
#ifdef VELMO_BENCH_MEMFD
#include "host/gtk/memfd.h"
#endif

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBig = 256ull << 20;

testing::HttpsPeer& peer() {
  static testing::HttpsPeer* shared = [] {
    static testing::HttpsPeer p;
    testing::PeerReply big;
    big.headers = {{"Content-Type", "application/octet-stream"}};
    big.generated_bytes = kBig;
    p.reply("/big", big);
    p.reply("/small",
            testing::PeerReply{.headers = {{"Content-Type", "application/json"}, {"ETag", "\"1\""}},
                               .body = R"({"ok":true,"items":[1,2,3]})"});
    backend::http::set_transport_overrides({testing::test_ca_pem(), {}});
    return &p;
  }();
  return *shared;
}

// Wall time of one run of the curl tool writing to `out`, or a negative value when it failed.
double curl_tool_seconds(const std::string& url, const std::string& out) {
  return bench::curl_tool_seconds(
      {"-s", "-f", "-o", out, "--cacert", testing::test_ca_file(), url});
}

using NewBuffer = std::unique_ptr<host::AnswerBuffer> (*)();

// One guarded fetch into the buffer `make` gives, then the curl tool on the same URL, each
// iteration; ratio = our throughput / curl's.
void guarded_fetch_into(benchmark::State& state, NewBuffer make) {
  const std::string url = peer().url("/big");
  const auto list = backend::new_host_allow_list({peer().origin()}, {});
  // /dev/null costs curl nothing; a file in /dev/shm costs it fresh memory as ours does.
  const std::string shm_file = "/dev/shm/velmo-bench-" + std::to_string(getpid());
  double ours = 0;
  double theirs = 0;
  double theirs_shm = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto response = backend::fetch_with_policy(list, url, kBig, backend::accept_any_content_type);
    if (!response) {
      state.SkipWithError(response.error().message.c_str());
      return;
    }
    auto body = make();
    auto read = backend::read_body_into(*response, kBig, *body);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!read || body->size() != kBig) {
      state.SkipWithError("short body");
      return;
    }
    state.SetIterationTime(seconds);
    ours += seconds;
    body.reset();  // freed before the curl tool runs
    const double curl = curl_tool_seconds(url, "/dev/null");
    const double curl_shm = curl_tool_seconds(url, shm_file);
    std::remove(shm_file.c_str());
    if (curl < 0 || curl_shm < 0) {
      state.SkipWithError("the curl tool failed");
      return;
    }
    theirs += curl;
    theirs_shm += curl_shm;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
  const double mib = static_cast<double>(state.iterations() * kBig) / (1 << 20);
  state.counters["ours_MiB/s"] = mib / ours;
  state.counters["curl_MiB/s"] = mib / theirs;
  state.counters["curl_shm_MiB/s"] = mib / theirs_shm;
  // Above 1: faster than the curl tool.
  state.counters["ratio"] = theirs / ours;
  state.counters["ratio_shm"] = theirs_shm / ours;
}

// Plain bytes on the heap, as the headless host answers.
void guarded_fetch_256MiB(benchmark::State& state) {
  guarded_fetch_into(state, host::new_heap_answer_buffer);
}
BENCHMARK(guarded_fetch_256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

#ifdef VELMO_BENCH_MEMFD
// Into the memfd the desktop host hands the page.
void guarded_fetch_256MiB_memfd(benchmark::State& state) {
  guarded_fetch_into(state, []() -> std::unique_ptr<host::AnswerBuffer> {
    return std::make_unique<host::gtk::MemfdAnswerBuffer>();
  });
}
BENCHMARK(guarded_fetch_256MiB_memfd)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
#endif

// The same transfer with the body dropped as it arrives: the transfer layer without the cost of
// filling 256 MiB of fresh memory.
void guarded_fetch_256MiB_discarded(benchmark::State& state) {
  const std::string url = peer().url("/big");
  const auto list = backend::new_host_allow_list({peer().origin()}, {});
  for (auto _ : state) {
    auto response = backend::fetch_with_policy(list, url, kBig, backend::accept_any_content_type);
    if (!response) {
      state.SkipWithError(response.error().message.c_str());
      return;
    }
    std::uint64_t total = 0;
    auto end = response->read_into([&](std::string_view chunk) {
      total += chunk.size();
      return true;
    });
    if (!end || total != kBig) {
      state.SkipWithError("short body");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}
BENCHMARK(guarded_fetch_256MiB_discarded)->Unit(benchmark::kMillisecond)->Iterations(3);

void api_request_small(benchmark::State& state) {
  backend::ApiOrigins origins{backend::default_client_context()};
  if (!backend::apply_api_origins(origins, {peer().origin()}, std::nullopt)) {
    state.SkipWithError("origins");
    return;
  }
  const backend::ApiRequestArgs args{"GET",        peer().url("/small"), "token",
                                     std::nullopt, std::nullopt,         std::nullopt};
  for (auto _ : state) {
    auto answer = backend::send_api_request(origins, args);
    if (!answer || answer->status != 200) {
      state.SkipWithError(answer ? "status" : answer.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer->body.data());
  }
  state.SetItemsProcessed(state.iterations());
  auto probe = backend::main_http_client().send(
      backend::http::Request("GET", *url::parse(peer().url("/small"))));
  state.counters["reused"] = probe && probe->reused_connection() ? 1 : 0;
}
BENCHMARK(api_request_small)->Unit(benchmark::kMicrosecond);

void cancel_latency(benchmark::State& state) {
  peer();  // trust
  testing::PeerReply stall;
  stall.body = "x";
  stall.stall_body = true;
  for (auto _ : state) {
    // A stalled answer holds a server thread until its peer stops: one peer per stall.
    testing::HttpsPeer stalling;
    stalling.reply("/stall", stall);
    const auto url = *url::parse(stalling.url("/stall"));
    std::stop_source stop;
    auto response =
        backend::main_http_client().send(backend::http::Request("GET", url), stop.get_token());
    if (!response) {
      state.SkipWithError(response.error().describe().c_str());
      return;
    }
    if (auto first = response->next_chunk(); !first) {
      state.SkipWithError(first.error().describe().c_str());
      return;
    }
    Clock::time_point stopped;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      stopped = Clock::now();
      stop.request_stop();
    });
    auto end = response->next_chunk();
    const auto ended = Clock::now();
    canceller.join();
    if (end) {
      state.SkipWithError("the stalled body ended by itself");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(ended - stopped).count());
  }
}
BENCHMARK(cancel_latency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
