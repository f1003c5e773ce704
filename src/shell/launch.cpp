/*
 * Turns the arguments of a program start into events for the page. Launch keeps the state that the
 * callers and its timer threads share, behind one mutex. For the first start,
 * emit_startup_files_later stores a Handover and starts a timer; the timer and page_is_ready each
 * set one flag, and the one that completes the pair sends the link and files. A later start enters
 * through on_second_instance, which sends its files without that wait and announces a link as an
 * event for on_deep_link_opened.
 */
#include "shell/launch.h"

#include <sys/stat.h>

#include "core/json.h"
#include "core/runtime.h"
#include "files/native_paths.h"
#include "ipc/events.h"
#include "shell/window_commands.h"
#include "url/url.h"

namespace velmo::shell {

namespace fs = std::filesystem;

// The timers are swapped out under the lock but joined after it is released: a running job may
// call delay_passed, which takes the same mutex, so joining with it held would deadlock.
Launch::~Launch() {
  std::vector<std::jthread> timers;
  {
    std::lock_guard lock(mutex_);
    timers.swap(timers_);
  }
  // Each jthread is asked to stop and joined as it goes.
}

void Launch::configure(std::vector<std::string> schemes, host::Icon icon) {
  std::lock_guard lock(mutex_);
  schemes_ = std::move(schemes);
  icon_ = std::move(icon);
}

std::vector<std::string> Launch::schemes() const {
  std::lock_guard lock(mutex_);
  return schemes_;
}

host::Icon Launch::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

std::vector<std::string> Launch::current_link() const {
  std::lock_guard lock(mutex_);
  return current_link_;
}

void Launch::set_current_link(std::vector<std::string> link) {
  std::lock_guard lock(mutex_);
  current_link_ = std::move(link);
}

void Launch::hold_startup(Handover handover) {
  std::lock_guard lock(mutex_);
  held_ = std::move(handover);
}

// The caller holds mutex_. The three events may come in any order: if the page is ready before
// anything is held, its flag stays set and the later delay_passed gives the hand-over.
std::optional<Launch::Handover> Launch::take_if_due() {
  if (!delay_passed_ || !page_ready_ || !held_) return std::nullopt;
  auto out = std::move(held_);
  // Moving from an optional leaves it engaged, so without the reset the next call would give out
  // an emptied hand-over.
  held_.reset();
  return out;
}

std::optional<Launch::Handover> Launch::delay_passed() {
  std::lock_guard lock(mutex_);
  delay_passed_ = true;
  return take_if_due();
}

std::optional<Launch::Handover> Launch::page_ready() {
  std::lock_guard lock(mutex_);
  page_ready_ = true;
  return take_if_due();
}

void Launch::after(std::chrono::milliseconds delay, std::function<void()> job) {
  std::lock_guard lock(mutex_);
  timers_.emplace_back([delay, job = std::move(job)](std::stop_token stop) {
    // The job runs without mutex_ held, so it may call back into Launch.
    if (core::sleep_for(delay, stop)) job();
  });
}

std::optional<std::string> link_argument(std::span<const std::string> args,
                                         std::span<const std::string> schemes) {
  // Three arguments give nothing, even when the second is a link of a known scheme.
  if (args.size() != 2) return std::nullopt;
  auto url = url::parse(args[1]);
  if (!url) return std::nullopt;
  for (const auto& scheme : schemes) {
    if (url->scheme() == scheme) return std::string(url->href());
  }
  return std::nullopt;
}

FileArguments::FileArguments(std::vector<std::string> args, fs::path cwd)
    : args_(std::move(args)), cwd_(std::move(cwd)) {}

std::optional<std::string> FileArguments::next_file_argument() {
  while (next_ < args_.size()) {
    // next_ moves on before the checks, so each call resumes after the last argument looked at.
    const std::string& arg = args_[next_++];
    if (arg.empty() || arg.starts_with("-")) continue;
    const fs::path path(arg);
    // Made absolute against the folder of the start that named it, so that the page can read it.
    // Joined only: "link/.." is the kernel's to resolve, through the link.
    const fs::path absolute = path.is_absolute() ? path : cwd_ / path;
    struct stat info {};
    // With cwd /home/u, "a.txt" is tested and returned as /home/u/a.txt. A folder, or a path on
    // which stat fails, is skipped without a message.
    if (::stat(absolute.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    return path.is_absolute() ? arg : absolute.string();
  }
  return std::nullopt;
}

std::vector<std::string> file_arguments(std::vector<std::string> args, const fs::path& cwd) {
  FileArguments iterator(std::move(args), cwd);
  std::vector<std::string> out;
  while (auto next = iterator.next_file_argument()) out.push_back(std::move(*next));
  return out;
}

namespace {

std::vector<fs::path> as_paths(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

void hand_over(ipc::App& app, std::optional<Launch::Handover> due) {
  if (!due) return;
  if (due->link) (void)ipc::emit_to_main_with_text(app, ipc::event::deep_link, *due->link);
  if (!due->files.empty()) (void)ipc::emit_open_files(app, std::move(due->files));
}

}  // namespace

void on_second_instance(ipc::App& app, std::vector<std::string> args, std::string cwd) {
  auto launch = app.state<Launch>();
  // 1. The link goes to the deep-link facility, whose notification reaches on_deep_link_opened
  //    on this thread.
  if (launch) {
    // The link is looked for first, because file_arguments below moves args away.
    if (auto link = link_argument(args, launch->schemes())) {
      launch->set_current_link({*link});
      (void)app.events().emit(ipc::event::deep_link_new_url, host::EventTarget::all(),
                              core::Json::array({*link}));
    }
  }
  // 2-4. Files, made absolute against the second start's own folder.
  const std::vector<std::string> files = file_arguments(std::move(args), fs::path(cwd));
  files::register_chosen_paths(app, as_paths(files));
  if (!files.empty()) (void)ipc::emit_open_files(app, files);
  // 5. Every second start brings the window forward.
  show_main_window(app);
}

void on_deep_link_opened(ipc::App& app, std::string_view payload_json) {
  auto payload = core::parse_json_strict(payload_json, core::DuplicateKeys::refuse);
  if (!payload || !payload->is_array()) return;
  std::vector<std::string> urls;
  for (const auto& element : *payload) {
    // One element that is not a text or does not parse drops the whole notification, window focus
    // included. An empty list sends no link but still brings the window forward.
    if (!element.is_string()) return;
    auto url = url::parse(element.get<std::string>());
    if (!url) return;
    urls.emplace_back(url->href());
  }
  if (!urls.empty()) (void)ipc::emit_to_main_with_text(app, ipc::event::deep_link, urls.front());
  if (auto window = app.window(ipc::kMainWindow)) {
    (void)window->unminimize();
    (void)window->set_focus();
  }
}

void emit_startup_files_later(ipc::App& app, std::vector<std::string> files,
                              std::optional<std::string> link) {
  auto launch = app.state<Launch>();
  if (!launch) return;
  // Held before the timer starts, so that the timer finds it.
  launch->hold_startup({std::move(files), std::move(link)});
  // The state joins its timers when it ends, so the timer may hold it by address.
  Launch* self = launch.get();
  launch->after(kStartupFilesDelay, [&app, self] { hand_over(app, self->delay_passed()); });
}

void page_is_ready(ipc::App& app) {
  if (auto launch = app.state<Launch>()) hand_over(app, launch->page_ready());
}

}  // namespace velmo::shell
