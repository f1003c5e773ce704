#pragma once
// A layer over the gui tier's host for the benchmark: "bench_bytes" and "bench_sink" move raw
// bytes without the gui commands' byte-by-byte pattern work, and the "velmo-media" scheme answers
// "/bench?size=N" with N pattern bytes, so that both paths carry the same bytes in the same run.

#include <cstdint>

#include "host/application.h"

namespace velmo::bench {

class BenchHost final : public host::ApplicationHost {
 public:
  explicit BenchHost(host::ApplicationHost& inner) : inner_(inner) {}

  host::Ports ports() override { return inner_.ports(); }
  std::expected<void, std::string> build(host::HostSetup setup, host::HostConfig config) override;
  int run() override;

 private:
  host::ApplicationHost& inner_;
};

// The gui tier's pattern, filled by copying its 256-byte period.
host::Bytes patterned(std::uint64_t size);

}  // namespace velmo::bench
