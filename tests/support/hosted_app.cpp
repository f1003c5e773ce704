/*
 * Runs the application on a headless host and turns its asynchronous answers into return values.
 * The invoke variants differ in how they fill the payload and caller; they meet in deliver, which
 * adds the channel factory, and in deliver_and_wait, which attaches a responder holding a promise
 * and blocks on its future. The main loop has its own thread, so the calling test thread must not
 * be that loop. Channel messages go to logs shared between the test and the application under a
 * mutex.
 */
#include "hosted_app.h"

#include "wait_until.h"

#include <random>

namespace velmo::testing {

namespace {

// A promise takes one value, so a second answer to the same invocation throws std::future_error.
class PromiseResponder final : public host::Responder {
 public:
  explicit PromiseResponder(std::promise<Answer> promise) : promise_(std::move(promise)) {}
  void resolve(const core::Json& value) override {
    promise_.set_value(Answer{Answer::Kind::ok, value, {}});
  }
  void resolve_bytes(host::Bytes bytes) override {
    promise_.set_value(Answer{Answer::Kind::bytes, nullptr, std::move(bytes)});
  }
  void reject(const core::Json& value) override {
    promise_.set_value(Answer{Answer::Kind::err, value, {}});
  }

 private:
  std::promise<Answer> promise_;
};

class LogChannel final : public host::Channel {
 public:
  explicit LogChannel(std::shared_ptr<ChannelLog> log) : log_(std::move(log)) {}
  void send(const core::Json& message) override { (void)try_send(message); }
  bool try_send(const core::Json& message) override {
    // One lock covers both the closed check and the append, so no message is added after closed
    // was set under the mutex.
    std::lock_guard lock(log_->mutex);
    if (log_->closed) return false;
    log_->messages.push_back(message);
    return true;
  }

 private:
  std::shared_ptr<ChannelLog> log_;
};

}  // namespace

std::vector<core::Json> ChannelLog::snapshot() {
  std::lock_guard lock(mutex);
  return messages;
}

bool ChannelLog::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  // Messages are copied under the lock on each poll, and the lock is free between polls, so
  // senders are not held up.
  return wait_until([&] { return snapshot().size() >= count; }, timeout);
}

TempHome::TempHome() {
  // dir_ is declared before environment_, so the folder exists when its paths are set, and
  // environment_ is destroyed before the folder is.
  for (const auto& [name, value] : home_environment(dir_.path())) environment_.set(name, value);
}

HostedApp::HostedApp(shell::ContextBuilder builder) : HostedApp(nullptr, std::move(builder)) {}

HostedApp::HostedApp(std::function<void(host::headless::HeadlessHost&)> prepare,
                     shell::ContextBuilder builder) {
  // The order matters: the fakes have to be in place before start-up reads them, and the
  // application is built before the loop begins to run. Waiting for readiness keeps a test from
  // delivering too early.
  if (prepare) prepare(host_);
  app_ = shell::build_application(host_, config::FrontendAssets{}, builder);
  loop_ = std::jthread([this] { host_.run(); });
  host_.wait_ready();
}

HostedApp::~HostedApp() {
  // The runtime is drained while the loop still runs, so work that posts to the loop can complete.
  // Joining here ends the loop before app_ and host_ are destroyed.
  app_->runtime().wait_idle();
  host_.loop().quit(0);
  loop_.join();
}

Answer deliver_and_wait(host::headless::HeadlessHost& host, host::Invocation invocation,
                        std::chrono::milliseconds timeout) {
  std::promise<Answer> promise;
  auto future = promise.get_future();
  invocation.responder = std::make_unique<PromiseResponder>(std::move(promise));
  host.deliver(std::move(invocation));
  // On timeout the responder still owns the promise, so a late answer lands in shared state that
  // nobody reads and does no harm to this returned frame.
  if (future.wait_for(timeout) != std::future_status::ready) return Answer{};
  return future.get();
}

Answer HostedApp::deliver(host::Invocation invocation, std::chrono::milliseconds timeout) {
  invocation.open_channel = [this](const core::Json& v) -> std::shared_ptr<host::Channel> {
    // An argument such as {"__channel":"7"} opens a channel that writes to log "7"; other shapes
    // yield no channel.
    if (!v.is_object() || !v.contains("__channel") || !v["__channel"].is_string()) return nullptr;
    return std::make_shared<LogChannel>(channel(v["__channel"].get<std::string>()));
  };
  return deliver_and_wait(host_, std::move(invocation), timeout);
}

Answer HostedApp::invoke(const std::string& name, core::Json args,
                         std::chrono::milliseconds timeout) {
  host::Invocation invocation;
  invocation.name = name;
  invocation.payload = std::move(args);
  return deliver(std::move(invocation), timeout);
}

Answer HostedApp::invoke_from(const std::string& page_url, const std::string& window_label,
                              const std::string& name, core::Json args) {
  host::Invocation invocation;
  invocation.name = name;
  invocation.page_url = page_url;
  invocation.window_label = window_label;
  // The webview carries the same label as its window.
  invocation.webview_label = window_label;
  invocation.payload = std::move(args);
  return deliver(std::move(invocation), kAnswerGuard);
}

Answer HostedApp::invoke_raw(const std::string& name, std::vector<std::uint8_t> body,
                             std::vector<std::pair<std::string, std::string>> headers,
                             std::chrono::milliseconds timeout) {
  // The buffer is held by a shared pointer that travels with the payload, so it can outlive this
  // call when the answer times out.
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(body));
  host::RawBody raw;
  raw.bytes = *owner;
  raw.owner = owner;
  raw.headers = std::move(headers);
  host::Invocation invocation;
  invocation.name = name;
  invocation.payload = std::move(raw);
  return deliver(std::move(invocation), timeout);
}

Answer HostedApp::invoke_text(const std::string& name, std::string json,
                              std::chrono::milliseconds timeout) {
  auto owner = std::make_shared<const std::string>(std::move(json));
  host::Invocation invocation;
  invocation.name = name;
  invocation.payload = host::JsonText{*owner, owner};
  return deliver(std::move(invocation), timeout);
}

std::shared_ptr<ChannelLog> HostedApp::channel(const std::string& id) {
  std::lock_guard lock(channels_mutex_);
  auto& log = channels_[id];
  // Created on first request, so the test and the application get the same log whichever asks
  // first.
  if (!log) log = std::make_shared<ChannelLog>();
  return log;
}

void HostedApp::on_main_loop(std::function<void()> job) {
  std::promise<void> done;
  auto future = done.get_future();
  // Capturing by reference works because this frame waits until the job has run. Called from the
  // main loop itself, the wait would block the thread that has to run the job.
  host_.loop().post([&] {
    job();
    done.set_value();
  });
  future.wait();
}

}  // namespace velmo::testing
