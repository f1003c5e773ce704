#include "bench_host.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>

#include "core/json.h"
#include "core/runtime.h"
#include "gui_commands.h"

namespace velmo::bench {

using core::Json;

namespace {

// The shell's part of the last raw answer (making the bytes, handing them over), read by the page
// through "bench_shell_time" to tell it apart from the transfer.
std::atomic<double> last_generate_s{0};
std::atomic<double> last_handoff_s{0};

// A start-up mark on standard output, in the wall clock the driver and the page share.
void mark(const char* name) {
  const double epoch_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::printf(
      "GUI %s\n",
      core::write_json(Json{{"bench", "mark"}, {"name", name}, {"epoch_ms", epoch_ms}}).c_str());
  std::fflush(stdout);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr std::string_view kBenchPath = "velmo-media://localhost/bench?size=";

host::SchemeResponse serve_bench(const host::SchemeRequest& request) {
  host::SchemeResponse response;
  // The page's origin reads the answer with a CORS fetch.
  response.headers = {{"Access-Control-Allow-Origin", std::string(host::kAppOrigin)},
                      {"Cache-Control", "no-store"}};
  std::uint64_t size = 0;
  const std::string_view uri = request.uri;
  if (!uri.starts_with(kBenchPath)) {
    response.status = 404;
    return response;
  }
  const std::string_view digits = uri.substr(kBenchPath.size());
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (parsed.ec != std::errc() || size > (std::uint64_t{1} << 30)) {
    response.status = 400;
    return response;
  }
  response.headers.emplace_back("Content-Type", "application/octet-stream");
  const auto start = std::chrono::steady_clock::now();
  response.body = patterned(size);
  last_generate_s = seconds_since(start);
  last_handoff_s = 0;
  return response;
}

const Json& object_payload(const host::Invocation& invocation) {
  static const Json empty = Json::object();
  const auto* json = std::get_if<Json>(&invocation.payload);
  return json && json->is_object() ? *json : empty;
}

// Spot checks only: a full comparison would cost as much as the transfer being measured.
bool looks_intact(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kStride = 4093;  // prime, so every offset within the period gets checked
  for (std::size_t i = 0; i < bytes.size(); i += kStride) {
    if (bytes[i] != gui::pattern_byte(i)) return false;
  }
  return bytes.empty() || bytes.back() == gui::pattern_byte(bytes.size() - 1);
}

bool handle(host::Invocation& invocation, core::Runtime& runtime) {
  if (invocation.name == "bench_bytes") {
    const Json& args = object_payload(invocation);
    const std::uint64_t size = args.value("size", std::uint64_t{0});
    // Answered from a worker thread, as a task command's answer would be.
    auto responder = std::shared_ptr<host::Responder>(std::move(invocation.responder));
    if (args.value("once", false) && invocation.new_answer_buffer) {
      // Written once, in pieces, into the buffer the page receives.
      runtime.spawn([responder, size, make = invocation.new_answer_buffer] {
        const auto start = std::chrono::steady_clock::now();
        static const host::Bytes piece = patterned(1 << 20);
        auto buffer = std::shared_ptr<host::AnswerBuffer>(make());
        bool written = buffer->reserve(size).has_value();
        for (std::uint64_t done = 0; written && done < size; done += piece.size()) {
          const auto n =
              static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
          written = buffer->append(std::span(piece).first(n)).has_value();
        }
        const double generated = seconds_since(start);
        if (!written) return responder->reject(Json("the answer buffer failed"));
        responder->resolve_buffer(std::move(buffer));  // seals and sends it
        last_generate_s = generated;
        last_handoff_s = seconds_since(start) - generated;
      });
      return true;
    }
    runtime.spawn([responder, size] {
      const auto start = std::chrono::steady_clock::now();
      host::Bytes bytes = patterned(size);
      const double generated = seconds_since(start);
      responder->resolve_bytes(std::move(bytes));  // writes the sealed memfd
      last_generate_s = generated;
      last_handoff_s = seconds_since(start) - generated;
    });
  } else if (invocation.name == "bench_shell_time") {
    invocation.responder->resolve(
        Json{{"generate_s", last_generate_s.load()}, {"handoff_s", last_handoff_s.load()}});
  } else if (invocation.name == "bench_sink") {
    const auto* body = std::get_if<host::RawBody>(&invocation.payload);
    if (!body) {
      invocation.responder->reject(Json("bench_sink takes a raw body"));
      return true;
    }
    Json answer = Json::object();
    answer["size"] = body->bytes.size();
    answer["intact"] = looks_intact(body->bytes);
    invocation.responder->resolve(answer);
  } else {
    return false;
  }
  return true;
}

}  // namespace

host::Bytes patterned(std::uint64_t size) {
  host::Bytes bytes(size);
  const std::size_t head = std::min<std::uint64_t>(size, 256);
  for (std::size_t i = 0; i < head; ++i) bytes[i] = gui::pattern_byte(i);
  // Each copy starts at a multiple of the period, so the pattern continues.
  for (std::size_t done = head; done < size;) {
    const std::size_t n = std::min<std::size_t>(done, size - done);
    std::memcpy(bytes.data() + done, bytes.data(), n);
    done += n;
  }
  return bytes;
}

std::expected<void, std::string> BenchHost::build(host::HostSetup setup, host::HostConfig config) {
  mark("context built");
  if (setup.setup) {
    setup.setup = [inner = std::move(setup.setup)] {
      mark("set-up step starts");
      auto done = inner();
      mark("set-up step ends");
      return done;
    };
  }
  // The bench path answers generated bytes; every other path reaches the media cache.
  setup.schemes["velmo-media"] = [media = std::move(setup.schemes["velmo-media"])](
                                     host::SchemeRequest request,
                                     std::unique_ptr<host::SchemeResponder> responder) {
    if (!request.uri.starts_with(kBenchPath) && media) {
      media(std::move(request), std::move(responder));
      return;
    }
    responder->respond(serve_bench(request));
  };
  setup.invoke = [inner = std::move(setup.invoke),
                  runtime = setup.runtime](host::Invocation& invocation) {
    if (invocation.name.starts_with("bench_")) return handle(invocation, runtime.get());
    return inner && inner(invocation);
  };
  auto built = inner_.build(std::move(setup), std::move(config));
  mark("GTK and WebKit set up");
  return built;
}

int BenchHost::run() {
  mark("main loop starts");
  return inner_.run();
}

}  // namespace velmo::bench
