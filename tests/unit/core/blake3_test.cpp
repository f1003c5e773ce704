#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/blake3_hash.h"

namespace velmo::core {
namespace {

// The reference test input: byte i is i mod 251. Digests from b3sum.
std::string reference_input(std::size_t size) {
  std::string input(size, '\0');
  for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<char>(i % 251);
  return input;
}

TEST(Blake3, AgreesWithB3sumAcrossChunkAndSimdBoundaries) {
  const struct {
    std::size_t size;
    const char* digest;
  } cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {1048576, "74cb441fd087764ca9c3694da742ebe30cbeb3060a17009ca81825c7a8d10343"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blake3_hex(reference_input(c.size)), c.digest) << c.size << " bytes";
  }
}

// The first hashes of a process, from several threads at once, as the media commands make them.
// Under the thread sanitizer this catches the library's unguarded choice of SIMD code.
TEST(Blake3, FirstHashesFromManyThreadsAtOnceAgree) {
  const std::string input = reference_input(1025);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::string> digests(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        digests[static_cast<std::size_t>(i)] = blake3_hex(input);
      });
    }
  }
  for (const std::string& digest : digests) {
    EXPECT_EQ(digest, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444");
  }
}

}  // namespace
}  // namespace velmo::core
