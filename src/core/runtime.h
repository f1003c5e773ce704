#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmo::core {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Now plus `after`, saturating instead of overflowing for very long durations.
Deadline deadline_after(Clock::duration after);

// Sleeps for `duration` unless the token is stopped first; false when the token stopped it.
bool sleep_for(Clock::duration duration, std::stop_token token);

// A pool of threads that grows whenever a job arrives and no thread is idle, since a job may
// block for minutes (a dialog, a slow server) and a fixed pool would starve. Idle threads
// beyond `max_idle`, or idle for longer than `idle_timeout`, retire. A thread that cannot start
// ends the program with one line on stderr: the job would have no thread to run on.
class ElasticPool {
 public:
  explicit ElasticPool(std::string name, std::size_t max_idle = 4,
                       std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Waits for queued and running jobs to finish, then joins every thread.
  ~ElasticPool();

  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // A job that throws is reported on stderr in one line; the thread goes on.
  void post(std::function<void()> job);

  // Returns when nothing is queued or running. Must not be called from one of the pool's jobs.
  void wait_idle();

  // Live threads, busy or idle.
  std::size_t thread_count() const;

 private:
  void start_thread();  // with mutex_ held
  void run_worker(std::thread::id self);

  const std::string name_;
  const std::size_t max_idle_;
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable state_changed_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> retired_;
};

// The executor: a task pool for asynchronous commands and a blocking pool for file, image and
// process work.
class Runtime {
 public:
  Runtime();
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The program's one runtime, never destroyed: at exit some task may still be blocked, and
  // joining it would hang. Called only where the App is made, which hands it to everything else.
  static Runtime& global();

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> job);

  // Runs f on the blocking pool and waits for its result here; an exception from f is rethrown
  // here.
  template <class F>
  auto run_blocking(F&& f) -> std::invoke_result_t<F>;

  // Returns when every job given to either pool has finished, including the jobs those jobs
  // gave to the other pool. Must not be called from one of the jobs.
  void wait_idle();

 private:
  void post_counted(ElasticPool& pool, std::function<void()> job);
  void finish_one();

  std::mutex count_mutex_;
  std::condition_variable all_done_;
  std::size_t outstanding_ = 0;
  // Destroyed in reverse order: the task pool drains first, its tasks may still need the
  // blocking pool.
  ElasticPool blocking_;
  ElasticPool tasks_;
};

template <class F>
auto Runtime::run_blocking(F&& f) -> std::invoke_result_t<F> {
  using Result = std::invoke_result_t<F>;
  // Shared with the job, so the task outlives this frame even if the job is still unwinding
  // after the result was handed over.
  auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(f));
  std::future<Result> result = task->get_future();
  spawn_blocking([task] { (*task)(); });
  return result.get();
}

// A counting semaphore that serves waiters strictly in arrival order. A released permit goes
// straight to the first waiter, so a later caller cannot take it first.
class FifoSemaphore {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class FifoSemaphore;
    explicit Permit(FifoSemaphore* owner) : owner_(owner) {}
    FifoSemaphore* owner_;
  };

  explicit FifoSemaphore(std::size_t permits);
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  // Waits for a permit in arrival order. std::nullopt when the token is stopped, even if a
  // permit arrived at the same moment: that permit goes on to the next waiter.
  std::optional<Permit> acquire(std::stop_token token);

  // A permit only when one is free and nobody is waiting ahead.
  std::optional<Permit> try_acquire();

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable_any wake;
    bool granted = false;
  };

  void release();         // from a Permit
  void hand_on_locked();  // with mutex_ held: one permit to the first waiter or the pool

  mutable std::mutex mutex_;
  std::size_t available_;
  std::list<Waiter*> waiters_;
};

// A value set once and taken once. Share it through std::shared_ptr<OneShot<T>>.
template <class T>
class OneShot {
 public:
  // False when a value was set before.
  bool set(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (set_) return false;
      value_.emplace(std::move(value));
      set_ = true;
    }
    changed_.notify_all();
    return true;
  }

  // The value, moved out to the first waiter; later waiters get std::nullopt at once. Also
  // std::nullopt when the token is stopped before the value arrives.
  std::optional<T> wait(std::stop_token token) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, token, [&] { return set_; });
    return take_locked();
  }

  std::optional<T> wait_until(Deadline deadline, std::stop_token token = {}) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, token, deadline, [&] { return set_; });
    return take_locked();
  }

  bool is_set() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
  }

 private:
  std::optional<T> take_locked() {
    std::optional<T> out;
    if (value_) {
      out.emplace(std::move(*value_));
      value_.reset();
    }
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<T> value_;
  bool set_ = false;
};

// A flag that goes up once and wakes everybody waiting for it.
class SetOnceFlag {
 public:
  // True only for the call that raised the flag.
  bool set();
  bool is_set() const;
  // True when set, false when the token stopped the wait first.
  bool wait(std::stop_token token);
  // True when set, false on timeout or stop.
  bool wait_until(Deadline deadline, std::stop_token token = {});

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool set_ = false;
};

// A long-lived thread of its own, with an exact stack size.
class DedicatedThread {
 public:
  // The error is os_error_text() of the failing pthread call. The name is cut to the 15 bytes a
  // thread name may have.
  static std::expected<DedicatedThread, std::string> start(std::string name,
                                                           std::size_t stack_bytes,
                                                           std::function<void()> body);

  DedicatedThread(DedicatedThread&& other) noexcept;
  DedicatedThread& operator=(DedicatedThread&& other) noexcept;
  DedicatedThread(const DedicatedThread&) = delete;
  DedicatedThread& operator=(const DedicatedThread&) = delete;
  ~DedicatedThread();

  bool joinable() const { return joinable_; }
  void join();

 private:
  explicit DedicatedThread(pthread_t thread) : thread_(thread), joinable_(true) {}

  pthread_t thread_{};
  bool joinable_ = false;
};

// Names the calling thread (cut to 15 bytes on a character boundary).
void set_current_thread_name(std::string_view name);

}  // namespace velmo::core
