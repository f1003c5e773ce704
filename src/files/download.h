#pragma once
// Streaming a guarded download into a file: the body goes through a temporary file beside the
// target and is renamed over it only when complete, so the target is replaced whole or not at all.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api_origins.h"
#include "backend/url_policy.h"
#include "ipc/app.h"
#include "ipc/command.h"

namespace velmo::files {

inline constexpr std::uint64_t kDownloadLimit = 4294967296;  // 4 GiB
inline constexpr std::size_t kDownloadBufferBytes = 262144;  // 256 KiB

// Writes a body to a file through a buffer; a chunk at least as large as the buffer goes straight
// on. The caller owns the descriptor.
class BufferedFile {
 public:
  explicit BufferedFile(int fd, std::size_t buffer_bytes = kDownloadBufferBytes);
  bool write(std::string_view chunk);  // false with errno set
  bool flush();

 private:
  int fd_;
  std::size_t capacity_;
  std::vector<char> buffer_;
};

struct DownloadOptions {
  std::uint64_t limit = kDownloadLimit;
  std::stop_token stop = {};
};

// The options the download commands use: kDownloadLimit unless a test set another limit.
DownloadOptions command_download_options();
// For tests only; the program never sets it. None restores kDownloadLimit.
void set_download_limit_override(std::optional<std::uint64_t> limit);

// Fetches `url_text` under `list` and writes the body to `target`. Failures of the fetch, the
// limit, the transfer and the writes are "download failed: <message>"; failures to create, flush,
// close or rename the temporary file are the system's own text. No temporary file stays behind.
std::expected<void, std::string> download_to_file(std::string_view url_text,
                                                  const std::filesystem::path& target,
                                                  const backend::HostAllowList& list,
                                                  const DownloadOptions& options = {});

// Gives the complete temporary file `temp_name` of the folder `dir_fd` its place and answers the
// name it now has, or the system's text of a failure. On failure it removes the temporary file
// whenever that still holds the download.
using CommitDownload = std::function<std::expected<std::string, std::string>(
    int dir_fd, const std::string& temp_name)>;

// The same into the open folder `dir_fd`, the temporary file named after `name`; the temporary
// file and its commit stay inside that folder whatever happens to its path meanwhile. Answers the
// name `commit` gave.
std::expected<std::string, std::string> download_into(std::string_view url_text, int dir_fd,
                                                      std::string_view name,
                                                      const backend::HostAllowList& list,
                                                      const DownloadOptions& options,
                                                      const CommitDownload& commit);

// A download of a media-host URL into the file the user chooses in the save dialog, which is then
// recorded as written. Nothing is shown for a URL the policy refuses. The saved path, or none when
// the user cancels. Failures: the allow list's and the policy's, or download_to_file's texts.
std::expected<std::optional<std::filesystem::path>, ipc::Failure> download_where_chosen(
    const ipc::App& app, backend::ApiOrigins& origins, std::string_view url_text,
    std::string_view file_name);

}  // namespace velmo::files
