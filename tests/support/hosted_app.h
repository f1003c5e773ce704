#pragma once
// The real application on the headless host, for tests: start-up runs as in the program, the main
// loop runs on a thread of its own, and invoke() answers synchronously.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/json.h"
#include "host/headless/headless_host.h"
#include "ipc/app.h"
#include "scoped_environment.h"
#include "shell/startup.h"
#include "temp_dir.h"

namespace velmo::testing {

struct Answer {
  enum class Kind { ok, bytes, err, none } kind = Kind::none;
  core::Json value;   // ok / err
  host::Bytes bytes;  // bytes
  bool ok() const { return kind == Kind::ok; }
  bool err() const { return kind == Kind::err; }
};

// Messages a channel argument received, in order.
struct ChannelLog {
  std::mutex mutex;
  std::vector<core::Json> messages;
  bool closed = false;  // the page's end is gone: later messages are refused

  std::vector<core::Json> snapshot();
  // Waits until at least `count` messages arrived; false after `timeout`.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout);
};

// A temporary HOME with XDG folders inside; removed at the end.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_{"velmo-home"};
  ScopedEnvironment environment_;
};

// Hands `invocation` to `host`, whose loop runs elsewhere, and waits for the one answer (at most
// `timeout`); an empty answer when none came.
Answer deliver_and_wait(host::headless::HeadlessHost& host, host::Invocation invocation,
                        std::chrono::milliseconds timeout);

class HostedApp {
 public:
  explicit HostedApp(shell::ContextBuilder builder = &config::generate_app_context);
  // `prepare` sets up the fakes (command line, failures) before start-up runs.
  explicit HostedApp(std::function<void(host::headless::HeadlessHost&)> prepare,
                     shell::ContextBuilder builder = &config::generate_app_context);
  ~HostedApp();

  host::headless::HeadlessHost& host() { return host_; }
  ipc::App& app() { return *app_; }

  // A guard against a lost answer, not a time limit: sanitizer builds on a busy machine are slow.
  static constexpr std::chrono::milliseconds kAnswerGuard = std::chrono::seconds(120);

  // Invokes as the page would and waits for the one answer (at most `timeout`).
  Answer invoke(const std::string& name, core::Json args = core::Json::object(),
                std::chrono::milliseconds timeout = kAnswerGuard);
  // The same, as if called from another page or window.
  Answer invoke_from(const std::string& page_url, const std::string& window_label,
                     const std::string& name, core::Json args = core::Json::object());
  Answer invoke_raw(const std::string& name, std::vector<std::uint8_t> body,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::chrono::milliseconds timeout = kAnswerGuard);
  // The JSON payload as its text, unread, as the desktop host hands it to the commands that read
  // their own.
  Answer invoke_text(const std::string& name, std::string json,
                     std::chrono::milliseconds timeout = kAnswerGuard);
  // Channel objects in args are written {"__channel":"<id>"}; their messages land here.
  std::shared_ptr<ChannelLog> channel(const std::string& id);
  // Runs a job on the main loop and waits for it.
  void on_main_loop(std::function<void()> job);

 private:
  Answer deliver(host::Invocation invocation, std::chrono::milliseconds timeout);

  host::headless::HeadlessHost host_;
  std::unique_ptr<ipc::App> app_;
  std::jthread loop_;
  std::mutex channels_mutex_;
  std::map<std::string, std::shared_ptr<ChannelLog>> channels_;
};

}  // namespace velmo::testing
