// The display copy of one picture file, made as the command makes it once the body is in: a
// pixel-job slot, the job on the blocking pool, the memory given back. bench_images runs it as a
// process of its own, as it runs the other tools.
//
//   bench_display_copy SOURCE ROOT EDGE     the copy in ROOT/image; exit status 0 when made

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native_media/images/image_proxy.h"

int main(int argc, char** argv) {
  using namespace velmo::native_media;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOURCE ROOT EDGE\n", argv[0]);
    return 2;
  }
  std::error_code size_error;
  const auto size = std::filesystem::file_size(argv[1], size_error);
  if (size_error) return 1;
  std::vector<std::uint8_t> bytes(size);
  std::ifstream in(argv[1], std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) return 1;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(argv[2]) / "image", ec);
  const auto edge = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  velmo::core::Runtime runtime;
  const auto slot = take_pixel_job_slot();
  const auto copy = display_copy_task(runtime, std::move(bytes), argv[2], "bench", edge);
  if (!copy) {
    std::fprintf(stderr, "%s\n", copy.error().message.c_str());
    return 1;
  }
  return copy->path ? 0 : 1;
}
