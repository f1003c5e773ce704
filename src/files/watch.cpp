#include "files/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/os.h"
#include "core/temp_files.h"
#include "core/text.h"
#include "files/native_paths.h"
#include "files/path_text.h"
#include "ipc/app.h"
#include "ipc/events.h"

namespace velmo::files {

namespace {

// Cookies of names moved out of the folder, kept until their moved-to half arrives; a move out of
// the folder never gets one, so the oldest are forgotten.
constexpr std::size_t kMaxPendingCookies = 1024;

}  // namespace

// ---- scheduler ----

SettleScheduler::~SettleScheduler() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void SettleScheduler::schedule(Clock::time_point due, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
      } catch (const std::system_error&) {
        return;  // this file is skipped; the next one tries again
      }
    }
    queue_.push(Item{due, next_order_++, std::move(job)});
  }
  changed_.notify_one();
}

void SettleScheduler::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      changed_.wait(lock, stop, [&] { return !queue_.empty(); });
      continue;
    }
    const Clock::time_point due = queue_.top().due;
    if (Clock::now() < due) {
      changed_.wait_until(lock, stop, due,
                          [&] { return queue_.empty() || queue_.top().due < due; });
      continue;
    }
    std::function<void()> job = std::move(const_cast<Item&>(queue_.top()).job);
    queue_.pop();
    lock.unlock();
    job();
    lock.lock();
  }
}

// ---- watcher ----

std::expected<std::unique_ptr<FolderWatcher>, std::string> FolderWatcher::start(
    std::filesystem::path folder, OnCreated on_created) {
  core::UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify) return std::unexpected(core::last_os_error_text());
  core::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(core::last_os_error_text());
  if (::inotify_add_watch(inotify.get(), folder.c_str(),
                          IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    return std::unexpected(core::last_os_error_text());
  }
  std::unique_ptr<FolderWatcher> watcher(new FolderWatcher(std::move(folder), std::move(on_created),
                                                           std::move(inotify), std::move(wake)));
  // Started here, not in the constructor: a thread that cannot start is an error text, never an
  // exception through the caller's lock.
  try {
    watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(core::os_error_text(error.code().value()));
  }
  return watcher;
}

FolderWatcher::FolderWatcher(std::filesystem::path folder, OnCreated on_created,
                             core::UniqueFd inotify, core::UniqueFd wake)
    : folder_(std::move(folder)),
      on_created_(std::move(on_created)),
      inotify_(std::move(inotify)),
      wake_(std::move(wake)) {}

FolderWatcher::~FolderWatcher() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

void FolderWatcher::run() {
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  std::array<pollfd, 2> fds{pollfd{inotify_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
  while (true) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    while (true) {
      const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
      if (n <= 0) break;
      handle(buffer.data(), static_cast<std::size_t>(n));
    }
  }
}

void FolderWatcher::handle(const char* events, std::size_t size) {
  for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
    inotify_event event;
    std::memcpy(&event, events + at, sizeof event);
    const char* name = events + at + sizeof(inotify_event);
    at += sizeof(inotify_event) + event.len;
    if (event.len == 0 || (event.mask & IN_ISDIR)) continue;
    const std::filesystem::path path = folder_ / std::string(name, ::strnlen(name, event.len));

    if (event.mask & IN_MOVED_FROM) {
      if (moved_from_cookies_.size() == kMaxPendingCookies) {
        moved_from_cookies_.erase(moved_from_cookies_.begin());
      }
      moved_from_cookies_.push_back(event.cookie);
    } else if (event.mask & IN_MOVED_TO) {
      // The moved-from half of a rename inside the folder always comes first.
      const auto pair = std::ranges::find(moved_from_cookies_, event.cookie);
      if (pair != moved_from_cookies_.end()) {
        moved_from_cookies_.erase(pair);
        continue;
      }
      on_created_(path);
    } else if (event.mask & IN_CREATE) {
      on_created_(path);
    }
  }
}

// ---- the watched folder ----

std::expected<void, std::string> set_watch_folder(ipc::App& app, WatchState& state,
                                                  const std::optional<std::string>& path) {
  auto slot = state.slot.lock();
  if (!slot) return std::unexpected(kWatcherLockPoisoned);
  (*slot)->reset();
  if (!path || core::trim_white_space(*path).empty()) return {};
  if (auto checked = path_from_text(*path); !checked)
    return std::unexpected(checked.error().message);

  struct stat info {};
  if (::stat(path->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected("not a folder: " + *path);
  }
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(*path, error);
  if (error) return std::unexpected(core::os_error_text(error.value()));
  const auto canonical = canonical_path(folder);
  if (!canonical) return std::unexpected("not a folder: " + *path);

  auto watcher = FolderWatcher::start(
      folder, [&app, &state, canonical = *canonical](const std::filesystem::path& created) {
        on_watch_event(app, state, canonical, created);
      });
  if (!watcher) return std::unexpected(std::move(watcher.error()));
  **slot = std::move(*watcher);
  return {};
}

void on_watch_event(ipc::App& app, WatchState& state, const std::filesystem::path& canonical_folder,
                    const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  state.settle.schedule(
      SettleScheduler::Clock::now() + kSettleDelay,
      [&app, canonical_folder, path] { settle_watched_file(app, canonical_folder, path); });
}

void settle_watched_file(ipc::App& app, const std::filesystem::path& canonical_folder,
                         const std::filesystem::path& path) {
  if (core::utf8_lossy(path.filename().native()).ends_with(core::kTempSuffix)) return;
  // Nothing but a regular file is opened by its name (a device may act on an open).
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  // One open decides everything after it, and the registered text is the system's name of that
  // very file: a name swapped for a link meanwhile is refused here, never resolved later.
  const core::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return;
  const auto real = core::descriptor_path(fd.get());
  // Looked at after the name was read: a file unlinked by then has no links and a false name.
  if (!real || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0 ||
      info.st_nlink == 0 || real->parent_path() != canonical_folder) {
    return;
  }
  register_canonical_chosen_path(app, *real);
  (void)ipc::emit_to_main_with_text(app, kWatchedFileEvent, core::utf8_lossy(path.native()));
}

}  // namespace velmo::files
