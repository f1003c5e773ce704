/*
 * Fetches a URL under the host policy and streams the body through a buffer into a temporary file,
 * which gets its final name only after it is flushed and closed. download_to_file and
 * download_into share the fetch and the streaming; they differ in the commit step, which is a
 * rename over the target for the first and the caller's own function for the second.
 * download_where_chosen puts a policy check and the save dialog in front. The commands' size limit
 * can be overridden through one atomic value.
 */
#include "files/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "core/os.h"
#include "core/temp_files.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "files/file_names.h"
#include "files/native_paths.h"

namespace velmo::files {

namespace {

constexpr std::string_view kFailedPrefix = "download failed: ";
// Zero marks "no override", so setting a limit of 0 has the same effect as clearing it.
constexpr std::uint64_t kNoOverride = 0;

// Atomic so that setting and reading may happen on different threads; relaxed order is enough
// because no other data is published with it.
std::atomic<std::uint64_t> limit_override{kNoOverride};

std::string download_failed(const ipc::CommandError& error) {
  return std::string(kFailedPrefix) + error.message;
}

// Streams the body into a new temporary file in `dir_fd` (named after `name`, whose mode it
// takes) and hands it to `commit`.
std::expected<std::string, std::string> stream_into(backend::http::Response& response, int dir_fd,
                                                    std::string_view name, std::uint64_t limit,
                                                    const CommitDownload& commit) {
  // Created in the target's own folder, because a rename cannot cross file systems.
  auto temp = core::create_temp_in(dir_fd, core::utf8_lossy(name));
  if (!temp) return std::unexpected(std::move(temp.error()));

  std::optional<ipc::CommandError> failure;
  std::uint64_t total = 0;
  BufferedFile file(temp->fd.get());
  auto end = response.read_into([&](std::string_view chunk) {
    total += chunk.size();
    // Counted before the write, so the chunk that crosses the limit is never written, whatever
    // length the server announced. With a limit of 10, chunks of 6 and 4 pass, while 6 and 5 stop
    // at 11.
    if (total > limit) {
      failure = backend::too_large_error(limit);
      return false;
    }
    if (!file.write(chunk)) {
      failure = ipc::make_error(ipc::ErrorCode::io, "could not write the file");
      return false;
    }
    return true;
  });
  if (!end) failure = backend::classify_request_error(std::move(end.error()));

  std::string result;
  const std::string target(name);
  if (failure) {
    result = download_failed(*failure);
  } else if (!file.flush() ||
             !core::keep_mode_of_replaced(temp->fd.get(), dir_fd, target.c_str()) ||
             !temp->fd.close()) {
    // The three steps above run in order and stop at the first failure, so errno still belongs to
    // that one. The text is taken here because the clean-up below may change errno. Close is
    // checked too, as some file systems report a failed write only then.
    result = core::last_os_error_text();
  } else {
    // From here the commit answers for the temporary file, so the clean-up below is skipped.
    return commit(dir_fd, temp->name);
  }
  temp->fd.reset();
  ::unlinkat(dir_fd, temp->name.c_str(), 0);
  return std::unexpected(std::move(result));
}

// Over whatever is at `name`.
CommitDownload replace_at(std::string name) {
  return [name = std::move(name)](
             int dir_fd, const std::string& temp) -> std::expected<std::string, std::string> {
    // Replaces an existing file in one step; other programs see the old file or the complete new
    // one. Both names are relative to the open folder.
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
      // Read before the unlink, which may overwrite errno.
      const std::string why = core::last_os_error_text();
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return std::unexpected(why);
    }
    return name;
  };
}

std::expected<backend::http::Response, std::string> fetch_download(
    std::string_view url_text, const backend::HostAllowList& list, const DownloadOptions& options) {
  auto response = backend::fetch_with_policy(list, url_text, options.limit,
                                             backend::accept_any_content_type, options.stop);
  if (!response) return std::unexpected(download_failed(response.error()));
  return std::move(*response);
}

}  // namespace

DownloadOptions command_download_options() {
  const std::uint64_t limit = limit_override.load(std::memory_order_relaxed);
  // The stop token keeps its default, which never asks to stop. An override of 10 gives a limit of
  // 10 bytes.
  return DownloadOptions{limit == kNoOverride ? kDownloadLimit : limit};
}

void set_download_limit_override(std::optional<std::uint64_t> limit) {
  limit_override.store(limit.value_or(kNoOverride), std::memory_order_relaxed);
}

std::expected<std::string, std::string> download_into(std::string_view url_text, int dir_fd,
                                                      std::string_view name,
                                                      const backend::HostAllowList& list,
                                                      const DownloadOptions& options,
                                                      const CommitDownload& commit) {
  // Fetched before any file is created, so a refused URL leaves the folder untouched.
  auto response = fetch_download(url_text, list, options);
  if (!response) return std::unexpected(std::move(response.error()));
  return stream_into(*response, dir_fd, name, options.limit, commit);
}

std::expected<void, std::string> download_to_file(std::string_view url_text,
                                                  const std::filesystem::path& target,
                                                  const backend::HostAllowList& list,
                                                  const DownloadOptions& options) {
  auto response = fetch_download(url_text, list, options);
  if (!response) return std::unexpected(std::move(response.error()));

  const std::string& text = target.native();
  const auto name = core::last_normal_component(text);
  // A target without a last name, such as "/", can only be a folder.
  if (!name) return std::unexpected(core::os_error_text(EISDIR));
  // `name` is a view into `text`, so the distance between their starts is the folder's length:
  // "/a/b.png" gives "/a/". A bare "b.png" gives empty text, which becomes the current folder.
  std::string folder = text.substr(0, static_cast<std::size_t>(name->data() - text.data()));
  if (folder.empty()) folder = ".";
  core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(core::last_os_error_text());
  if (auto done =
          stream_into(*response, dir.get(), *name, options.limit, replace_at(std::string(*name)));
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return {};
}

BufferedFile::BufferedFile(int fd, std::size_t buffer_bytes) : fd_(fd), capacity_(buffer_bytes) {
  // Reserved once, so buffering a chunk never reallocates.
  buffer_.reserve(capacity_);
}

bool BufferedFile::write(std::string_view chunk) {
  // Flushes only when the chunk does not fit in the free space: with a capacity of 8 and 6 bytes
  // held, 2 more fit but 3 force a flush first.
  if (chunk.size() > capacity_ - buffer_.size() && !flush()) return false;
  // The buffer is empty here: had it held anything, a chunk this large would not have fitted and
  // would have been flushed above. That keeps the bytes in order.
  if (chunk.size() >= capacity_) return core::write_all(fd_, chunk);
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  return true;
}

bool BufferedFile::flush() {
  const bool written = core::write_all(fd_, std::string_view(buffer_.data(), buffer_.size()));
  // Cleared even after a failed write, so the file cannot be completed afterwards and must be
  // given up. Nothing flushes on destruction; the owner has to call this after the last chunk.
  buffer_.clear();
  return written;
}

std::expected<std::optional<std::filesystem::path>, ipc::Failure> download_where_chosen(
    const ipc::App& app, backend::ApiOrigins& origins, std::string_view url_text,
    std::string_view file_name) {
  auto list = backend::media_host_allow_list(origins);
  if (!list) return std::unexpected(ipc::Failure{std::move(list.error())});
  // Nothing is shown to the user for a URL the policy refuses.
  if (auto checked = backend::check_url_policy(*list, url_text); !checked) {
    return std::unexpected(ipc::Failure{std::move(checked.error())});
  }
  // The page's name is only a suggestion to the dialog, and is cleaned first. The transfer starts
  // once a target is chosen, so cancelling downloads nothing.
  auto chosen = app.dialogs().save_file(clean_file_name(file_name), {});
  if (!chosen) return std::nullopt;
  if (auto done = download_to_file(url_text, *chosen, *list, command_download_options()); !done) {
    return std::unexpected(ipc::Failure{std::move(done.error())});
  }
  // Reached only after the rename, so a failed download is not recorded.
  record_written_path(app, *chosen);
  return chosen;
}

}  // namespace velmo::files
