#include "host/services.h"

#include <fstream>
#include <iterator>

namespace velmo::host {

std::vector<std::string> ProcessControl::arguments() {
  // NUL-separated, as the kernel keeps them; arguments are bytes, not necessarily UTF-8.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return out;
}

std::filesystem::path ProcessControl::working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : cwd;
}

}  // namespace velmo::host
