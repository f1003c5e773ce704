/*
 * Decides whether a local path may go to the system's opener, then hands it over.
 * open_checked_path calls check_openable first and gives the opener only the canonical path it
 * returns, so the path compared is the path opened. The record of roots and written files is read
 * under its lock, while the extension list matters only for opening, not for reveal.
 */
#include "files/open_paths.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/text.h"
#include "files/file_names.h"
#include "files/local_media.h"

namespace velmo::files {

namespace {

using ipc::ErrorCode;

bool is_trusted(const NativePaths& paths, const NativePathsRecord& record,
                const std::filesystem::path& canonical) {
  const auto under = [&](const std::filesystem::path& folder) {
    return path_is_under(canonical, folder);
  };
  if (std::any_of(record.roots.begin(), record.roots.end(), under)) return true;
  if (paths.app_data_root && under(*paths.app_data_root)) return true;
  // A written file admits only itself, by exact bytes: after a save to /a/b.pdf, /a/c.pdf still
  // needs a root.
  return std::any_of(record.written.begin(), record.written.end(),
                     [&](const auto& p) { return p.native() == canonical.native(); });
}

}  // namespace

// The match is exact, so "pdf" is found while "PDF" and ".pdf" are not; callers lower the case
// first.
bool is_openable_extension(std::string_view lowercase_extension) {
  return std::find(kOpenableExtensions.begin(), kOpenableExtensions.end(), lowercase_extension) !=
         kOpenableExtensions.end();
}

std::string display_path(const std::filesystem::path& path) {
  std::string text = core::utf8_lossy(path.native());
  constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // The longer prefix must be tested first because it also starts with the shorter one:
  // \\?\UNC\host\share becomes \\host\share, where the shorter test would leave UNC\host\share.
  if (text.starts_with(kVerbatimUnc)) return "\\\\" + text.substr(kVerbatimUnc.size());
  if (text.starts_with(kVerbatim)) return text.substr(kVerbatim.size());
  return text;
}

std::expected<std::filesystem::path, ipc::CommandError> check_openable(
    NativePaths& paths, const std::filesystem::path& path, bool reveal) {
  const auto outside = [] {
    return std::unexpected(
        ipc::make_error(ErrorCode::outside_roots, "that path is outside the allowed folders"));
  };
  auto record = paths.record.lock();
  if (!record) return std::unexpected(ipc::busy_error());
  // A relative path would depend on the process's working directory, so it is refused before it is
  // resolved.
  if (!path.is_absolute()) return outside();
  auto canonical = canonical_path(path);
  if (!canonical || !is_trusted(paths, **record, *canonical)) return outside();
  struct stat status {};
  // Folders pass without an extension check; a regular file is judged by its canonical name, not
  // by the name given.
  if (!reveal && ::stat(canonical->c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    const auto extension = lowercase_extension(*canonical);
    if (!extension || !is_openable_extension(*extension)) {
      return std::unexpected(
          ipc::make_error(ErrorCode::type_refused, "Velmo opens only media and documents"));
    }
  }
  return std::move(*canonical);
}

std::expected<void, ipc::CommandError> open_checked_path(const ipc::App& app, NativePaths& paths,
                                                         const std::filesystem::path& path,
                                                         bool reveal) {
  // The record's lock ends with this call, so the opener runs without holding it.
  const auto canonical = check_openable(paths, path, reveal);
  if (!canonical) return std::unexpected(canonical.error());
  // The opener gets the path's own bytes; a lossy text could name another file.
  const auto opened =
      reveal ? app.opener().reveal_path(*canonical) : app.opener().open_path(*canonical);
  if (!opened) return std::unexpected(ipc::make_error(ErrorCode::io, "could not open that path"));
  return {};
}

}  // namespace velmo::files
