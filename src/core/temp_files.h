#pragma once
// Temporary files beside a target, so that a target is only ever replaced by a complete file. The
// one atomic replace of the program's files is here, below every library that writes one.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace velmo::core {

// Other parts recognise unfinished files by this ending.
inline constexpr std::string_view kTempSuffix = ".velmo-part";
inline constexpr int kTempAttempts = 16;
inline constexpr std::string_view kNoFreeTempName = "no free temporary file name";

struct TempFile {
  std::filesystem::path path;
  UniqueFd fd;  // open for writing
};

// "." + base + "." + 32 hex digits + ".velmo-part", base being the target's file name
// (kFallbackName without one), shortened on a character boundary so that the whole name fits the
// 255 bytes a Linux name may have.
std::string temp_file_name(std::string_view base, std::string_view random_hex);

// temp_file_name() with a fresh random part, for a name made other than by creating a file here
// (a link, a hard link, a copy); the maker retries on EEXIST.
std::string fresh_temp_name(std::string_view base);

// Creates a new file (create-new, so two creators never share one) in the target's folder, in up
// to 16 attempts. Errors are os_error_text() texts; after 16 names that already exist the error is
// kNoFreeTempName. Never touches an existing file.
std::expected<TempFile, std::string> create_temp_beside(const std::filesystem::path& target);
// The same with the 32 random hex digits of each attempt supplied by `random_hex`.
std::expected<TempFile, std::string> create_temp_beside(
    const std::filesystem::path& target, const std::function<std::string()>& random_hex);

struct TempFileAt {
  std::string name;  // inside the folder of `dir_fd`
  UniqueFd fd;       // open for reading and writing
};

// The same inside the open folder `dir_fd`, named after `base`: openat() with create-new and no
// link followed, so a folder renamed or replaced by a link meanwhile cannot redirect it.
std::expected<TempFileAt, std::string> create_temp_in(int dir_fd, std::string_view base,
                                                      mode_t mode = 0666);

// Deletes from the open folder `dir_fd` the temporary files temp_file_name() named after `base`
// that a process ended while writing left behind: regular files only, no link followed. For a file
// that only this process writes, before it writes it.
void remove_stale_temps(int dir_fd, std::string_view base);

// Before a temporary file is renamed over `name` (in the folder `dir_fd`, or AT_FDCWD for a path),
// it takes the permission bits of the regular file there, so a file the user kept private stays
// so; without one it keeps the mode it was created with. False with errno set.
bool keep_mode_of_replaced(int temp_fd, int dir_fd, const char* name);

// SipHash-1-3 of (salt, counter, time) under the calling thread's key pair, whose first word is
// raised by one after each use, so no two values share a key.
std::uint64_t temp_name_random(std::uint64_t counter, unsigned __int128 time_ns,
                               std::uint64_t salt);

// A new private folder (mode 0700, made create-new) inside an open folder, named as
// temp_file_name() names a file after its base, for programs that write files by name: what
// they leave there is checked before it is moved out. When the object goes, the folder goes with
// everything in it, through descriptors.
class TempFolder {
 public:
  // `dir_path` names `dir_fd`'s folder, for path(). Errors are os_error_text() texts, or
  // kNoFreeTempName.
  static std::expected<TempFolder, std::string> create_in(int dir_fd,
                                                          const std::filesystem::path& dir_path,
                                                          std::string_view base);
  TempFolder(TempFolder&&) = default;
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();

  int fd() const { return fd_.get(); }
  // The folder by name, for a program's arguments.
  const std::filesystem::path& path() const { return path_; }

 private:
  TempFolder(UniqueFd parent, std::string name, UniqueFd fd, std::filesystem::path path)
      : parent_(std::move(parent)),
        name_(std::move(name)),
        fd_(std::move(fd)),
        path_(std::move(path)) {}
  UniqueFd parent_;
  std::string name_;
  UniqueFd fd_;
  std::filesystem::path path_;
};

struct ReplaceOptions {
  // Names the temporary file "<stem>.<32 hex digits>.tmp" instead of temp_file_name()'s hidden
  // name, so that a folder whose files are grouped by name keeps it in its target's group.
  std::string stem = {};
  // The new file's permission bits (less the umask). Without them it takes those of the regular
  // file it replaces, as keep_mode_of_replaced() does, and 0666 less the umask without one.
  std::optional<mode_t> mode = std::nullopt;
  // Makes the target's missing folders first (replace_file() only).
  bool create_folders = false;
};

// Writes `bytes` to a new temporary file beside `target` (up to 16 names, create-new), flushes it
// to disk and renames it over the target. On any failure the temporary file is removed and the
// target is left as it was; the error is the system's text, or kNoFreeTempName.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes,
                                              const ReplaceOptions& options = {});
inline std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                                     std::string_view text,
                                                     const ReplaceOptions& options = {}) {
  return replace_file(
      target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
}

// The same for the file `name` in the open folder `dir_fd`: the temporary file is created there
// with no link followed and renamed over the name, so a link at the name is replaced, never
// followed, and a folder renamed meanwhile cannot redirect the write.
std::expected<void, std::string> replace_file_at(int dir_fd, const std::string& name,
                                                 std::span<const std::uint8_t> bytes,
                                                 const ReplaceOptions& options = {});

// remove_stale_temps() for the temporary files replace_file(target, …, options) makes: in the
// folder replace_file() writes to, reached as it reaches it (a link at the folder's name is
// followed, as the file itself is read and written through it).
void remove_stale_temps_beside(const std::filesystem::path& target,
                               const ReplaceOptions& options = {});

}  // namespace velmo::core
