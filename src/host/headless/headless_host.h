#pragma once
// In-process stand-ins for everything that needs a desktop session. Each fake records what it was
// asked (a CallLog) and answers from a script, so tests and the ipc driver can run the real core.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "host/application.h"

namespace velmo::host::headless {

struct Call {
  std::string port;  // "window", "notifier", "opener", "dialog", "process", ...
  std::string call;
  core::Json args;  // array
};

class CallLog {
 public:
  void record(std::string port, std::string call, core::Json args);
  void set_observer(std::function<void(const Call&)> observer);
  std::vector<Call> calls() const;
  std::vector<Call> calls_of(std::string_view port) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::function<void(const Call&)> observer_;
};

class FakeWindow final : public Window {
 public:
  FakeWindow(std::string label, bool visible, CallLog& log);

  std::string label() const override { return label_; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<bool, std::string> is_visible() override;
  std::expected<Theme, std::string> theme() override;
  std::expected<void, std::string> set_background_color(Rgba color) override;
  std::expected<void, std::string> set_webview_background_color(Rgba color) override;
  std::expected<void, std::string> minimize() override;
  std::expected<void, std::string> maximize() override;
  std::expected<void, std::string> unmaximize() override;
  std::expected<bool, std::string> is_maximized() override;
  std::expected<bool, std::string> is_minimized() override;
  std::expected<void, std::string> start_dragging() override;
  std::expected<void, std::string> request_close() override;
  // The host's close path: asks the shell through this callback.
  void set_close_handler(std::function<bool()> close_prevented);

  struct State {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool closed = false;
    bool focused = false;
    Theme theme = Theme::light;
    std::optional<Rgba> background;
    std::optional<Rgba> webview_background;
  };
  State state() const;
  // Sets the fake's state as a user or the window manager would (not logged).
  void set_visible(bool visible);
  void set_minimized(bool minimized);
  void set_theme(Theme theme);
  // Requests named here fail with `error` (e.g. "is_visible").
  void fail_requests(std::vector<std::string> names, std::string error);

 private:
  std::expected<void, std::string> request(const char* name, core::Json args = core::Json::array());
  // A logged request that, when it succeeds, changes the state.
  std::expected<void, std::string> change(const char* name,
                                          const std::function<void(State&)>& apply,
                                          core::Json args = core::Json::array());
  template <class T>
  std::expected<T, std::string> query(const char* name, T State::*field);

  const std::string label_;
  CallLog& log_;
  mutable std::mutex mutex_;
  State state_;
  std::vector<std::string> failing_;
  std::string failure_text_;
  std::function<bool()> close_prevented_;
};

class FakeWindows final : public WindowRegistry {
 public:
  explicit FakeWindows(CallLog& log) : log_(log) {}
  std::shared_ptr<Window> find_window(std::string_view label) override;
  // Logged as "open_window" with the label, page, title, width and height.
  std::expected<void, std::string> open_window(const WindowSpec& spec) override;
  std::shared_ptr<FakeWindow> add(std::string label, bool visible);
  std::shared_ptr<FakeWindow> fake(std::string_view label);

 private:
  CallLog& log_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
};

class FakeNotifier final : public Notifier {
 public:
  explicit FakeNotifier(CallLog& log) : log_(log) {}
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;

 private:
  CallLog& log_;
};

class FakeOpener final : public Opener {
 public:
  explicit FakeOpener(CallLog& log) : log_(log) {}
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  std::expected<void, std::string> reveal_path(const std::filesystem::path& path) override;
  // Every later request fails with this text; nullopt restores success.
  void set_failure(std::optional<std::string> failure);

 private:
  std::expected<void, std::string> request(const char* name, std::string arg);

  CallLog& log_;
  std::mutex mutex_;
  std::optional<std::string> failure_;
};

// Answers dialogs from a queue: a path text, a list of path texts, or null (cancel). A dialog with
// nothing queued is cancelled.
class FakeDialogs final : public Dialogs {
 public:
  explicit FakeDialogs(CallLog& log) : log_(log) {}
  void queue_answer(core::Json answer);
  std::optional<std::filesystem::path> pick_folder() override;
  std::optional<std::filesystem::path> pick_file() override;
  std::vector<std::filesystem::path> pick_files() override;
  // Logged as [default name, [{"name", "patterns"}...]].
  std::optional<std::filesystem::path> save_file(std::string_view default_name,
                                                 const std::vector<FileFilter>& filters) override;

 private:
  core::Json next(const char* name, core::Json args);
  std::optional<std::filesystem::path> next_path(const char* name, core::Json args);

  CallLog& log_;
  std::mutex mutex_;
  std::deque<core::Json> answers_;
};

// Keeps the built tray so that tests can act as the user would on the icon and its menu.
class FakeTray final : public Tray {
 public:
  explicit FakeTray(CallLog& log) : log_(log) {}
  std::expected<void, std::string> build(TraySpec spec) override;
  std::optional<TraySpec> spec() const;
  // Runs the menu or icon callback as the tray host would (call it on the main loop).
  void choose(const std::string& item_id);
  void icon_event(const TrayEvent& event);

 private:
  CallLog& log_;
  mutable std::mutex mutex_;
  std::optional<TraySpec> spec_;
};

class FakeShortcuts final : public GlobalShortcuts {
 public:
  explicit FakeShortcuts(CallLog& log) : log_(log) {}
  std::expected<void, std::string> register_shortcut(const std::string& text,
                                                     const Accelerator& accelerator) override;
  // Combinations "held by another program": registering them fails with `error`.
  void hold(std::string text, std::string error);

 private:
  CallLog& log_;
  std::mutex mutex_;
  std::map<std::string, std::string> held_;
};

class FakeDeepLinks final : public DeepLinkRegistrar {
 public:
  explicit FakeDeepLinks(CallLog& log) : log_(log) {}
  std::expected<void, std::string> register_scheme(std::string_view scheme) override;
  void set_failure(std::optional<std::string> failure);

 private:
  CallLog& log_;
  std::mutex mutex_;
  std::optional<std::string> failure_;
};

struct DeliveredEvent {
  std::string name;
  EventTarget target;
  std::string payload_json;
};

class FakePageEvents final : public PageEvents {
 public:
  void deliver(std::string_view name, const EventTarget& target,
               std::string_view payload_json) override;
  void set_observer(std::function<void(const DeliveredEvent&)> observer);
  std::vector<DeliveredEvent> delivered() const;

 private:
  mutable std::mutex mutex_;
  std::vector<DeliveredEvent> delivered_;
  std::function<void(const DeliveredEvent&)> observer_;
};

// A main-thread loop: callbacks run one at a time, in the order posted, on the thread inside run().
class MainLoop {
 public:
  void post(std::function<void()> job);
  // Runs until quit(); returns the code given to quit.
  int run();
  void quit(int code);
  bool running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::optional<int> exit_code_;
  bool running_ = false;
};

class FakeCredentialStore;

class HeadlessHost final : public ApplicationHost {
 public:
  HeadlessHost();
  ~HeadlessHost() override;

  Ports ports() override;
  std::expected<void, std::string> build(HostSetup setup, HostConfig config) override;
  int run() override;

  // Test and driver access.
  CallLog& log() { return log_; }
  FakeWindows& windows() { return windows_; }
  FakeNotifier& notifier() { return notifier_; }
  FakeOpener& opener() { return opener_; }
  FakeDialogs& dialogs() { return dialogs_; }
  FakePageEvents& page_events() { return page_events_; }
  FakeTray& tray() { return tray_; }
  FakeShortcuts& shortcuts() { return shortcuts_; }
  FakeDeepLinks& deep_links() { return deep_links_; }
  // The command line and working folder the core sees as its own (default: the program path).
  void set_command_line(std::vector<std::string> arguments, std::filesystem::path cwd);
  // A later start of the program hands over its arguments, as the single-instance facility does.
  void second_start(std::vector<std::string> arguments, std::string cwd);
  FakeCredentialStore& credentials() { return *credentials_; }
  MainLoop& loop() { return loop_; }
  // After build().
  const HostSetup& setup() const { return *setup_; }
  const HostConfig& config() const { return config_; }
  bool built() const { return built_; }

  // Hands an invocation to the core on the main loop, as the web view's IPC would; a name that is
  // not a command is answered "Command <name> not found".
  void deliver(Invocation invocation);
  void send_window_event(WindowEvent event);
  // Blocks until the set-up step has run on the main loop (or failed: the loop then ends).
  void wait_ready();
  std::optional<std::string> setup_failure();
  // The system theme the windows report once created.
  void set_theme(Theme theme) { theme_ = theme; }
  // Makes the next build fail with this error (start-up failure tests).
  void fail_build(std::string error) { build_failure_ = std::move(error); }

 private:
  class Process;

  CallLog log_;
  FakeWindows windows_{log_};
  FakeNotifier notifier_{log_};
  FakeOpener opener_{log_};
  FakeDialogs dialogs_{log_};
  FakePageEvents page_events_;
  FakeTray tray_{log_};
  FakeShortcuts shortcuts_{log_};
  FakeDeepLinks deep_links_{log_};
  std::unique_ptr<Process> process_;
  std::unique_ptr<FakeCredentialStore> credentials_;
  MainLoop loop_;
  std::optional<HostSetup> setup_;
  HostConfig config_;
  bool built_ = false;
  std::optional<std::string> build_failure_;
  std::mutex ready_mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::optional<std::string> setup_failure_;
  Theme theme_ = Theme::light;
};

}  // namespace velmo::host::headless
