#include "files/auto_save.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "core/os.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "files/file_names.h"
#include "files/native_paths.h"
#include "files/path_text.h"

namespace velmo::files {

namespace {

using ipc::ErrorCode;

ipc::CommandError type_refused() {
  return ipc::make_error(ErrorCode::type_refused,
                         "Velmo only auto-saves images, video, audio and 3D models");
}

ipc::CommandError dir_refused() {
  return ipc::make_error(ErrorCode::dir_refused, "Velmo does not save into that folder");
}

// A full descriptor table is no fault of the folder.
ipc::CommandError folder_error(int err) {
  if (err == EMFILE || err == ENFILE) return backend::out_of_descriptors_error();
  return auto_save_folder_error();
}

// The folder with its existing part resolved by the system (links followed) and the missing
// names appended again; none when the existing part cannot be resolved.
std::optional<std::filesystem::path> resolve_existing_part(const std::filesystem::path& folder) {
  std::filesystem::path existing = folder;
  std::vector<std::filesystem::path> missing;
  struct stat info {};
  while (::stat(existing.c_str(), &info) != 0 && existing.has_parent_path() &&
         existing.has_filename()) {
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  auto out = canonical_path(existing);
  if (!out) return std::nullopt;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) *out /= *it;
  return out;
}

// The reserved file stays open until the save ends: an open inode is never handed to another
// file, so its number cannot come back under the same name.
struct Reservation {
  std::string name;
  core::UniqueFd fd;
};

// An empty file under a name nothing held: a name is free only when lstat finds nothing there,
// so a dangling link counts as taken, and create-new decides a race with another writer.
std::expected<Reservation, ipc::CommandError> reserve_name(int dir_fd, std::string_view name) {
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
    std::string candidate;
    for (unsigned n = 0;; ++n) {
      candidate = unique_candidate(name, n);
      struct stat info {};
      if (::fstatat(dir_fd, candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) break;
        return std::unexpected(auto_save_folder_error());
      }
    }
    core::UniqueFd fd(::openat(dir_fd, candidate.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(folder_error(errno));
    }
    return Reservation{std::move(candidate), std::move(fd)};
  }
  return std::unexpected(auto_save_folder_error());
}

// Removes the reservation only while the name still holds the file this save created, and that
// file is still empty: another program may have written into it meanwhile.
void drop_reservation(int dir_fd, const Reservation& reservation) {
  struct stat kept {};
  struct stat named {};
  if (::fstat(reservation.fd.get(), &kept) == 0 &&
      ::fstatat(dir_fd, reservation.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == kept.st_dev && named.st_ino == kept.st_ino && named.st_size == 0) {
    ::unlinkat(dir_fd, reservation.name.c_str(), 0);
  }
}

bool is_reservation(const struct stat& found, const struct stat& kept) {
  return S_ISREG(found.st_mode) && found.st_dev == kept.st_dev && found.st_ino == kept.st_ino &&
         found.st_size == 0;
}

// Puts the complete download `temp` where the reservation is, but only while the name still holds
// this save's empty reservation: another program may have removed it and written a file of its
// own there, or written into it. The exchange is atomic, so what came out is checked and swapped
// back when it was not the reservation, and the save takes the next free name. `reservation`
// always holds the latest reservation.
std::expected<std::string, std::string> commit_over_reservation(int dir_fd, const std::string& temp,
                                                                Reservation& reservation,
                                                                std::string_view name) {
  const auto fail = [&](std::string why) -> std::expected<std::string, std::string> {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(std::move(why));
  };
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
    struct stat kept {};
    if (::fstat(reservation.fd.get(), &kept) != 0) return fail(core::last_os_error_text());
    const char* at = reservation.name.c_str();
    if (::renameat2(dir_fd, temp.c_str(), dir_fd, at, RENAME_EXCHANGE) == 0) {
      struct stat out {};
      if (::fstatat(dir_fd, temp.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
          is_reservation(out, kept)) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return reservation.name;
      }
      if (::renameat2(dir_fd, temp.c_str(), dir_fd, at, RENAME_EXCHANGE) != 0) {
        // The download now stands where the other file stood, which waits under the temporary
        // name; neither is removed.
        return std::unexpected(core::last_os_error_text());
      }
    } else if (errno == EINVAL) {
      // A file system without the exchange: the name is checked just before the rename.
      struct stat found {};
      if (::fstatat(dir_fd, at, &found, AT_SYMLINK_NOFOLLOW) == 0 && is_reservation(found, kept)) {
        if (::renameat(dir_fd, temp.c_str(), dir_fd, at) != 0)
          return fail(core::last_os_error_text());
        return reservation.name;
      }
    } else if (errno != ENOENT) {
      return fail(core::last_os_error_text());
    } else if (::faccessat(dir_fd, temp.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(core::os_error_text(ENOENT));  // the download itself was taken away
    }
    // The name is another program's now; the save moves on to the next free one.
    auto next = reserve_name(dir_fd, name);
    if (!next) return fail(next.error().message);
    reservation = std::move(*next);
  }
  return fail(auto_save_folder_error().message);
}

}  // namespace

bool is_auto_save_extension(std::string_view lowercase_extension) {
  return std::ranges::find(kAutoSaveExtensions, lowercase_extension) != kAutoSaveExtensions.end();
}

bool is_autostart_location(const std::filesystem::path& path) {
  std::string text = core::utf8_lossy(path.native());
  std::ranges::replace(text, '\\', '/');
  std::string lower;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  lower = "/" + lower + "/";
  return std::ranges::any_of(kAutostartPatterns, [&](std::string_view pattern) {
    return lower.find(pattern) != std::string::npos;
  });
}

ipc::CommandError auto_save_folder_error() {
  return ipc::make_error(ErrorCode::io, "could not prepare the auto-save folder");
}

std::filesystem::path normalize_lexically(std::string_view path) {
  if (!path.starts_with('/')) return std::filesystem::path(path);
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto part : kept) {
    out += '/';
    out += part;
  }
  return std::filesystem::path(out.empty() ? std::string("/") : out);
}

std::string unique_candidate(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  std::string stem(has_extension ? name.substr(0, dot) : name);
  if (stem.empty()) stem = core::kFallbackName;
  const std::string_view suffix = has_extension ? name.substr(dot) : std::string_view();
  return stem + " (" + std::to_string(n) + ")" + std::string(suffix);
}

std::expected<std::filesystem::path, ipc::Failure> auto_save_url(const backend::HostAllowList& list,
                                                                 std::string_view url_text,
                                                                 std::string_view dir,
                                                                 std::string_view file_name,
                                                                 const DownloadOptions& options) {
  const auto refuse = [](ipc::CommandError error) {
    return std::unexpected(ipc::Failure{std::move(error)});
  };
  if (auto checked = backend::check_url_policy(list, url_text); !checked) {
    return refuse(std::move(checked.error()));
  }
  const std::string name = clean_file_name(file_name);
  const auto extension = lowercase_extension(name);
  if (!extension || !is_auto_save_extension(*extension)) return refuse(type_refused());

  // A relative folder would depend on the working folder and escape the second test below.
  const std::filesystem::path folder = normalize_lexically(dir);
  if (!folder.is_absolute() || is_autostart_location(folder)) return refuse(dir_refused());
  if (const auto resolved = resolve_existing_part(folder);
      resolved && is_autostart_location(*resolved)) {
    return refuse(dir_refused());
  }

  std::error_code created;
  std::filesystem::create_directories(folder, created);
  if (created) return refuse(auto_save_folder_error());
  core::UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return refuse(folder_error(errno));
  // The folder may have been swapped for a link between the tests and the open.
  const auto opened = core::descriptor_path(dir_fd.get());
  if (!opened) return refuse(auto_save_folder_error());
  if (is_autostart_location(*opened)) return refuse(dir_refused());

  auto reservation = reserve_name(dir_fd.get(), name);
  if (!reservation) return refuse(std::move(reservation.error()));
  auto saved = download_into(url_text, dir_fd.get(), reservation->name, list, options,
                             [&](int dir, const std::string& temp) {
                               return commit_over_reservation(dir, temp, *reservation, name);
                             });
  if (!saved) {
    drop_reservation(dir_fd.get(), *reservation);
    return std::unexpected(ipc::Failure{std::move(saved.error())});
  }
  return folder / *saved;
}

std::expected<std::filesystem::path, ipc::Failure> save_url_into_folder(
    const ipc::App& app, backend::ApiOrigins& origins, std::string_view url_text,
    std::string_view dir, std::string_view file_name) {
  auto list = backend::media_host_allow_list(origins);
  if (!list) return std::unexpected(ipc::Failure{std::move(list.error())});
  if (auto checked = path_from_text(dir); !checked) {
    return std::unexpected(ipc::Failure{std::move(checked.error())});
  }
  auto saved = auto_save_url(*list, url_text, dir, file_name, command_download_options());
  if (saved) record_written_path(app, *saved);
  return saved;
}

}  // namespace velmo::files
