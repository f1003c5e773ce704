#include "core/os.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.h"

namespace velmo::core {

namespace {

// strerror_r comes in two forms depending on feature macros; both are handled so the choice of
// macros elsewhere cannot break the build.
[[maybe_unused]] const char* pick_message(int rc, const char* buffer) {
  return rc == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* pick_message(const char* message, const char*) {
  return message;
}

}  // namespace

std::string os_error_words(int err) {
  std::array<char, 256> buffer{};
  const char* message = pick_message(strerror_r(err, buffer.data(), buffer.size()), buffer.data());
  return message != nullptr && *message != '\0' ? std::string(message)
                                                : "Unknown error " + std::to_string(err);
}

std::string os_error_text(int err) {
  return os_error_words(err) + " (os error " + std::to_string(err) + ")";
}

std::string last_os_error_text() {
  const int err = errno;
  return os_error_text(err);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::filesystem::path> descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(std::move(target));
    }
    target.resize(target.size() * 2);
  }
}

namespace {

// Read by the system calls themselves: a stream's buffer throws its own text when a read fails
// (a folder, for one), and that text must not become an answer.
template <class Container>
std::optional<Container> read_whole(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  Container bytes;
  struct stat status {};
  // Files of /proc announce no size; the loop reads to the end whatever the status says.
  if (::fstat(fd.get(), &status) == 0 && status.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(status.st_size));
  }
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
  }
  return bytes;
}

}  // namespace

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  return read_whole<std::string>(path);
}

}  // namespace velmo::core
