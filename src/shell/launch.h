#pragma once
// What a start of the program brings with it: file arguments, a link of the program's own scheme,
// and a later start's hand-over to the running instance.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/desktop.h"
#include "ipc/app.h"

namespace velmo::shell {

inline constexpr std::chrono::milliseconds kStartupFilesDelay{2500};

// The shell's part of the deep-link facility (the current link) and the first start's hand-over
// to the page, which waits for both the delay and the page's `app_ready`.
class Launch {
 public:
  static constexpr std::string_view kStateName = "Launch";

  Launch() = default;
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;
  // Pending delayed calls are dropped.
  ~Launch();

  void configure(std::vector<std::string> schemes, host::Icon icon);
  std::vector<std::string> schemes() const;
  host::Icon icon() const;

  std::vector<std::string> current_link() const;
  void set_current_link(std::vector<std::string> link);

  struct Handover {
    std::vector<std::string> files;
    std::optional<std::string> link;
  };
  void hold_startup(Handover handover);
  // Each gives the held hand-over once both conditions are met, and only once.
  std::optional<Handover> delay_passed();
  std::optional<Handover> page_ready();

  // Runs `job` on a thread of its own after `delay`, unless this state ends first.
  void after(std::chrono::milliseconds delay, std::function<void()> job);

 private:
  std::optional<Handover> take_if_due();

  mutable std::mutex mutex_;
  std::vector<std::string> schemes_;
  host::Icon icon_;
  std::vector<std::string> current_link_;
  std::optional<Handover> held_;
  bool delay_passed_ = false;
  bool page_ready_ = false;
  std::vector<std::jthread> timers_;
};

// The link rule: exactly two arguments, the second an absolute URL whose scheme is one of
// `schemes`. Gives the URL's serialisation.
std::optional<std::string> link_argument(std::span<const std::string> args,
                                         std::span<const std::string> schemes);

// The file-argument rule over a start's arguments: after the program path, an argument that does
// not begin with "-" and names an existing regular file (links followed) relative to `cwd`. A
// relative argument comes out joined to `cwd` as written (no "." or ".." taken out, so that the
// kernel resolves them through links); an absolute one unchanged.
class FileArguments {
 public:
  FileArguments(std::vector<std::string> args, std::filesystem::path cwd);
  std::optional<std::string> next_file_argument();

 private:
  std::vector<std::string> args_;
  std::filesystem::path cwd_;
  std::size_t next_ = 1;
};

std::vector<std::string> file_arguments(std::vector<std::string> args,
                                        const std::filesystem::path& cwd);

// The running instance's side of a later start.
void on_second_instance(ipc::App& app, std::vector<std::string> args, std::string cwd);
// The listener of "deep-link://new-url".
void on_deep_link_opened(ipc::App& app, std::string_view payload_json);
// The first start's files (and link) go to the page once the delay has passed and the page is
// ready.
void emit_startup_files_later(ipc::App& app, std::vector<std::string> files,
                              std::optional<std::string> link);
// Called by `app_ready`.
void page_is_ready(ipc::App& app);

}  // namespace velmo::shell
