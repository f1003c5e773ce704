#include "core/process_start.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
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

std::optional<std::string> folder_of_another_user(
    uid_t euid, const std::function<const char*(const char*)>& value_of) {
  if (euid != 0) return std::nullopt;
  for (const char* variable : kUserFolderVariables) {
    const char* value = value_of(variable);
    // Relative or empty, the program takes none of it (core/app_folders.h).
    if (value == nullptr || value[0] != '/') continue;
    const std::filesystem::path named(value);
    // What is made beneath a missing place lands in the nearest folder that exists.
    std::filesystem::path at = named;
    struct stat st {};
    while ((::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) && at.has_relative_path()) {
      at = at.parent_path();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid == 0) continue;
    const std::string owner = user_name(st.st_uid);
    const std::string whose =
        at == named ? " belongs to " + owner
                    : " would be made in " + at.string() + ", which belongs to " + owner;
    return "velmo: " + std::string(variable) + " (" + named.string() + ")" + whose +
           ": start the program as that user, not as root";
  }
  return std::nullopt;
}

}  // namespace velmo::core
