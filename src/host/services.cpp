#include "host/services.h"

#include "core/os.h"

namespace velmo::host {

std::vector<std::string> ProcessControl::arguments() {
  // NUL-separated, as the kernel keeps them; arguments are bytes, not necessarily UTF-8.
  const std::string all = core::read_file_text("/proc/self/cmdline").value_or("");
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
