#pragma once
// Small desktop services: notifications, the system opener, file dialogs, process control.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::host {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::expected<void, std::string> notify(std::string_view title,
                                                  std::string_view body) = 0;
};

// Opens with the user's default programs. Never goes through a shell.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  virtual std::expected<void, std::string> reveal_path(const std::filesystem::path& path) = 0;
};

// One entry of a dialog's file-type list: its label and shell-style name patterns ("*.mp4").
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

// Modal dialogs with no title, start folder or owner. Each call blocks the calling task thread
// until the user closes the dialog; nothing (or an empty list) means cancelled.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::filesystem::path> pick_folder() = 0;
  virtual std::optional<std::filesystem::path> pick_file() = 0;
  virtual std::vector<std::filesystem::path> pick_files() = 0;
  // No filters: every file is shown.
  virtual std::optional<std::filesystem::path> save_file(
      std::string_view default_name, const std::vector<FileFilter>& filters) = 0;
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;
  // Ends the event loop, releases the single-instance lock and starts the program again with
  // the same command line.
  virtual void restart() = 0;
  // This process's command line (the program path first) and working folder.
  virtual std::vector<std::string> arguments();
  virtual std::filesystem::path working_folder();
};

}  // namespace velmo::host
