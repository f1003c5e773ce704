#pragma once
// The watched folder: at most one folder at a time whose new regular files are announced to the
// page once they have had 900 ms to settle. The folder is watched with inotify on a thread of the
// watcher's own; every created file is checked by one shared scheduler thread, never a thread of
// its own, so an archive unpacked into the folder costs one queue entry per file.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/poisonable_mutex.h"
#include "core/unique_fd.h"

namespace velmo::ipc {
class App;
}

namespace velmo::files {

inline constexpr std::chrono::milliseconds kSettleDelay{900};
inline constexpr std::string_view kWatchedFileEvent = "watched-file";
inline constexpr char kWatcherLockPoisoned[] = "watcher lock poisoned";

// Runs each job once at its due time, in due order, on one thread started by the first job.
// Jobs not yet due when it is destroyed are dropped, and so is a job given while that thread
// cannot start; the next job tries to start it again.
class SettleScheduler {
 public:
  using Clock = std::chrono::steady_clock;
  SettleScheduler() = default;
  ~SettleScheduler();
  SettleScheduler(const SettleScheduler&) = delete;
  SettleScheduler& operator=(const SettleScheduler&) = delete;

  void schedule(Clock::time_point due, std::function<void()> job);

 private:
  struct Item {
    Clock::time_point due;
    std::uint64_t order;
    std::function<void()> job;
    bool operator>(const Item& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  std::uint64_t next_order_ = 0;
  std::jthread thread_;
};

// Watches one folder, not its subfolders, and reports each name that appears in it: created
// there or moved in from elsewhere. A rename inside the folder is not a new name.
class FolderWatcher {
 public:
  using OnCreated = std::function<void(const std::filesystem::path& path)>;

  // `folder` must be absolute. Errors are the system's texts.
  static std::expected<std::unique_ptr<FolderWatcher>, std::string> start(
      std::filesystem::path folder, OnCreated on_created);
  // Ends the watch; no report is made once it returns.
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

 private:
  FolderWatcher(std::filesystem::path folder, OnCreated on_created, core::UniqueFd inotify,
                core::UniqueFd wake);
  void run();
  void handle(const char* events, std::size_t size);

  std::filesystem::path folder_;
  OnCreated on_created_;
  core::UniqueFd inotify_;
  core::UniqueFd wake_;  // an eventfd that ends run()
  std::vector<std::uint32_t> moved_from_cookies_;
  std::thread thread_;
};

// Managed state. The scheduler outlives every watcher, so a check queued before the watching
// stopped or moved still runs.
struct WatchState {
  static constexpr std::string_view kStateName = "WatchState";
  SettleScheduler settle;
  core::PoisonableMutex<std::shared_ptr<FolderWatcher>> slot;
};

// Stops the current watching, then watches `path` when it names a folder. Absent, null or blank
// only stops. Errors: kWatcherLockPoisoned, kNulInPath, "not a folder: <path as given>", the
// system's text; every one but the first comes after the stop.
std::expected<void, std::string> set_watch_folder(ipc::App& app, WatchState& state,
                                                  const std::optional<std::string>& path);

// A name appeared in the watched folder: a regular file (links not followed) is checked once
// kSettleDelay later; links, folders and anything else are skipped.
void on_watch_event(ipc::App& app, WatchState& state, const std::filesystem::path& canonical_folder,
                    const std::filesystem::path& path);

// The check of one created file: it is announced with "watched-file" and made readable for the
// page when it is still a non-empty regular file, is not one of our temporary files, and its
// canonical parent is the watched folder. The file is opened once, without following a link, and
// the system's name of the open file is what becomes readable, so a link swapped in at any moment
// cannot register its target.
void settle_watched_file(ipc::App& app, const std::filesystem::path& canonical_folder,
                         const std::filesystem::path& path);

}  // namespace velmo::files
