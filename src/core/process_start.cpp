#include "core/process_start.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velmo::core {

void open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd`, the ones below it being open. Inherited by children as
    // their own standard streams, so not close-on-exec.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

namespace {

std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && *found->pw_name != '\0') {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

}  // namespace

std::optional<std::string> home_of_another_user(uid_t euid, const char* home) {
  if (euid != 0 || home == nullptr || home[0] != '/') return std::nullopt;
  // Links followed: what is written lands where they lead.
  struct stat st {};
  if (::stat(home, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == 0) return std::nullopt;
  return "velmo: HOME (" + std::string(home) + ") belongs to " + user_name(st.st_uid) +
         ": start the program as that user, not as root";
}

}  // namespace velmo::core
