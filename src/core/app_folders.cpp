#include "core/app_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velmo::core {

namespace {

std::optional<std::filesystem::path> absolute_value(const char* variable) {
  if (const char* value = std::getenv(variable); value && *value) {
    std::filesystem::path p(value);
    if (p.is_absolute()) return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> base_dir(const char* variable, const char* home_default) {
  if (auto value = absolute_value(variable)) return value;
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::filesystem::path p(home);
    if (p.is_absolute()) return p / home_default;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> join(std::optional<std::filesystem::path> base,
                                          std::string_view identifier) {
  if (!base) return std::nullopt;
  return *base / std::string(identifier);
}

}  // namespace

bool usable_runtime_base(const std::filesystem::path& folder) {
  struct stat status {};
  return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::getuid() && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

AppFolders app_folders_from_environment(std::string_view identifier) {
  auto cache = base_dir("XDG_CACHE_HOME", ".cache");
  auto runtime = absolute_value("XDG_RUNTIME_DIR");
  if (runtime && !usable_runtime_base(*runtime)) runtime.reset();
  AppFolders folders{
      join(base_dir("XDG_DATA_HOME", ".local/share"), identifier),
      join(base_dir("XDG_CONFIG_HOME", ".config"), identifier),
      join(cache, identifier),
      join(base_dir("XDG_STATE_HOME", ".local/state"), identifier),
      join(runtime ? runtime : cache, identifier),
      std::nullopt,
  };
  folders.instance = !runtime && folders.state ? *folders.state / "instance" : folders.runtime;
  return folders;
}

}  // namespace velmo::core
