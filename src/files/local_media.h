#pragma once
// The gate that lets the page read or upload only files the user chose in this run, the bounded
// read behind read_local_media, and the examination of a local file for upload.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"
#include "core/unique_fd.h"
#include "files/native_paths.h"
#include "host/invocation.h"
#include "ipc/command_error.h"

namespace velmo::files {

using core::UniqueFd;

inline constexpr std::uint64_t kMaxLocalRead = 536870912;  // 512 MiB
using ipc::kBusyMessage;
// The answers' texts; character arrays, so that each is an error's std::string without a cast.
inline constexpr char kNotChosenMessage[] = "that file was not chosen in this session";
inline constexpr char kCouldNotRead[] = "could not read the file";
// An upload's path that is a regular file and cannot be opened, when described or when read.
inline constexpr char kCouldNotReadUpload[] = "Could not read the file";

// The canonical form of `path` when it is absolute, exists and is among the chosen files; else
// not_registered. The caller holds the registry's lock.
std::expected<std::filesystem::path, ipc::CommandError> check_chosen_path(
    const NativePathsRecord& record, const std::filesystem::path& path);

// A chosen file, opened before it is checked so that what is read is what was checked.
struct ChosenFile {
  std::filesystem::path path;  // the descriptor's own canonical path
  UniqueFd fd;                 // read-only, non-blocking, close-on-exec
  struct stat status;          // of the descriptor
};

enum class ChosenFault {
  busy,        // the registry's lock is poisoned
  not_chosen,  // relative, missing, unresolvable or not chosen
  unreadable,  // chosen, but it cannot be opened or examined
};

// Opens the path (O_RDONLY|O_NONBLOCK|O_CLOEXEC, so a FIFO never blocks), takes the descriptor's
// real path and tests that against the chosen files under the registry's lock.
std::expected<ChosenFile, ChosenFault> open_chosen_file(NativePaths& paths,
                                                        const std::filesystem::path& path);

// Reads a regular file's whole content from `fd` into `out`, refusing (too_large "larger than
// <cap> bytes") one longer than `cap`, also one that grows past it while it is read; read errors
// are io.
std::expected<void, ipc::CommandError> read_file_into(int fd, std::uint64_t cap,
                                                      host::AnswerBuffer& out);

// The whole of a chosen file, at most `max_bytes` (and never more than kMaxLocalRead), read into
// `out` on the blocking pool. Errors: busy, not_registered kNotChosenMessage, io kCouldNotRead, or
// read_file_into's.
std::expected<void, ipc::CommandError> read_chosen_file(core::Runtime& runtime, NativePaths& paths,
                                                        const std::filesystem::path& path,
                                                        std::uint64_t max_bytes,
                                                        host::AnswerBuffer& out);

// What an upload of a local file sends.
struct UploadFileInfo {
  std::string file_name;     // lossy UTF-8; "upload.bin" without one
  std::string content_type;  // from the media-type table; else "application/octet-stream"
  std::filesystem::path path;
  std::uint64_t size = 0;  // at the time of the check
};

// A file examined for upload, with the descriptor it was examined through and the upload reads.
struct UploadFile {
  UploadFileInfo info;
  UniqueFd fd;
};

// Opens a path for upload (O_RDONLY|O_NONBLOCK|O_CLOEXEC) and checks through the descriptor that
// it is a regular file of 1 to `limit` bytes; the upload reads that descriptor. Errors are the
// texts the upload commands answer: "Could not read file metadata", "Choose a file", "Choose a
// file smaller than …", and "Could not read the file" for a regular file that cannot be opened.
std::expected<UploadFile, std::string> describe_upload_file(const std::filesystem::path& path,
                                                            std::uint64_t limit);

// The chosen-files gate followed by describe_upload_file on the opened descriptor. Errors:
// "busy: Velmo is busy, try again", "not_registered: that file was not chosen in this session", or
// a text of describe_upload_file.
std::expected<UploadFile, std::string> authorize_upload_path(NativePaths& paths,
                                                             const std::filesystem::path& path,
                                                             std::uint64_t limit);

}  // namespace velmo::files
