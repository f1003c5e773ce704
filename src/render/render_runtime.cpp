/*
 * Finds the renderer runtime folder and checks that it is complete. The resource folder is chosen
 * first, then each needed file under it is tested, and only a complete folder is resolved to its
 * canonical path. Failures travel as message text, which the status functions turn into JSON for
 * the page.
 */
#include "render/render_runtime.h"

#include <sys/stat.h>

#include <system_error>

#ifndef VELMO_INSTALL_PREFIX
#define VELMO_INSTALL_PREFIX "/usr/local"
#endif

namespace velmo::render {

namespace fs = std::filesystem;

bool is_regular_file_following_links(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<fs::path> render_resource_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  const fs::path beside = exe.parent_path();
  // An error here counts as "not a directory" and leads to the installed folder. Only the folder's
  // presence is tested; its files are checked later, so an incomplete one beside the program is
  // still chosen.
  if (fs::is_directory(beside / "render-runtime", ec)) return beside;
  return fs::path(VELMO_INSTALL_PREFIX) / "share" / "velmo-desktop";
}

std::expected<fs::path, std::string> render_runtime_dir_in(
    const std::optional<fs::path>& resource_folder) {
  if (!resource_folder) return std::unexpected(std::string(RESOURCES_UNAVAILABLE));
  const fs::path folder = *resource_folder / "render-runtime";
  for (const auto relative : RENDER_RUNTIME_FILES) {
    if (!is_regular_file_following_links(folder / relative)) {
      return std::unexpected(std::string(RUNTIME_MISSING));
    }
  }
  std::error_code ec;
  // Resolved after the file checks, so an absent folder is reported as a missing runtime.
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::unexpected(std::string(RESOURCES_UNOPENABLE));
  return canonical;
}

std::expected<fs::path, std::string> render_runtime_dir() {
  return render_runtime_dir_in(render_resource_folder());
}

RuntimeStatus runtime_status_of(const std::expected<fs::path, std::string>& dir) {
  if (dir) return {true, std::nullopt};
  return {false, dir.error()};
}

core::Json runtime_status_to_json(const RuntimeStatus& status) {
  core::Json out = core::Json::object();
  out["available"] = status.available;
  out["error"] = status.error ? core::Json(*status.error) : core::Json(nullptr);
  return out;
}

}  // namespace velmo::render
