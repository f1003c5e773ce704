#pragma once
// The small desktop services behind the ports: notifications (libnotify), the system opener
// (GIO, and the file manager's D-Bus interface for reveal), file dialogs (GtkFileChooserNative on
// the main loop while the calling task waits) and the end of the event loop.

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>

#include "host/services.h"

namespace velmo::host::gtk {

class DesktopNotifier final : public Notifier {
 public:
  // Before the loop runs; `app_name` is what the notification server shows as the sender.
  void init(const std::string& app_name);
  // The first notification loads libnotify.
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;

 private:
  std::string app_name_;
  bool initialised_ = false;  // main thread only
  bool ready_ = false;        // main thread only
};

// What reveal shows: the path made absolute against the working folder, when something is there
// (a link counts as itself). Otherwise the path and the system's text.
std::expected<std::filesystem::path, std::string> reveal_target(const std::filesystem::path& path);

class DesktopOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  // The file manager shows the item selected; without one, its folder opens. Never the item, and
  // nothing for a path where nothing is.
  std::expected<void, std::string> reveal_path(const std::filesystem::path& path) override;
};

class NativeDialogs final : public Dialogs {
 public:
  std::optional<std::filesystem::path> pick_folder() override;
  std::optional<std::filesystem::path> pick_file() override;
  std::vector<std::filesystem::path> pick_files() override;
  // Asks before replacing an existing file.
  std::optional<std::filesystem::path> save_file(std::string_view default_name,
                                                 const std::vector<FileFilter>& filters) override;
};

class LoopControl final : public ProcessControl {
 public:
  void exit(int code) override;
  void restart() override;
  int exit_code() const { return code_.load(); }
  bool restart_requested() const { return restart_.load(); }

 private:
  std::atomic<int> code_{0};
  std::atomic<bool> restart_{false};
};

}  // namespace velmo::host::gtk
