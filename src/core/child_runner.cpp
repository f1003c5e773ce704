#include "core/child_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "core/never_destroyed.h"
#include "core/os.h"

namespace velmo::core {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadSize = 65536;
// A shim told to stop that has not ended by then is killed with its tree from here.
constexpr auto kShimStopBound = std::chrono::seconds(2);

// One unfinished run as the exit hook sees it.
struct LiveRun {
  std::atomic<bool> end_now{false};
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void poke() {
    const std::uint64_t one = 1;
    // A counter already at its top still wakes the run: a failed write loses nothing.
    if (wake && ::write(wake.get(), &one, sizeof one) < 0) return;
  }
};

class LiveRuns {
 public:
  bool add(LiveRun* run) {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    runs_.insert(run);
    return true;
  }
  void remove(LiveRun* run) {
    std::lock_guard lock(mutex_);
    runs_.erase(run);
    settled_.notify_all();
  }
  void end_all(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    closing_ = true;
    for (LiveRun* run : runs_) {
      run->end_now = true;
      run->poke();
    }
    settled_.wait_for(lock, limit, [this] { return runs_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  std::set<LiveRun*> runs_;
  bool closing_ = false;
};

LiveRuns& live_runs() {
  static NeverDestroyed<LiveRuns> runs;  // runs on other threads may still settle at exit
  return runs.get();
}

// Listed while its tree may still run.
class Registration {
 public:
  explicit Registration(LiveRun& run) : run_(run), listed_(live_runs().add(&run)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { release(); }
  explicit operator bool() const { return listed_; }
  void release() {
    if (std::exchange(listed_, false)) live_runs().remove(&run_);
  }

 private:
  LiveRun& run_;
  bool listed_;
};

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The shim's report of its start, read as it comes: closed empty once the child runs, else the
// errno in decimal. A shim that never reports leaves the run to its cancel, deadline and exit.
class StartReport {
 public:
  StartReport() = default;
  explicit StartReport(UniqueFd fd) : fd_(std::move(fd)) {
    if (fd_) set_nonblocking(fd_.get());
  }
  // -1 once the report is read to its end.
  int fd() const { return fd_.get(); }
  // Reads what is there; true once the report is complete.
  bool read_once() {
    char buffer[32];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      if (n <= 0) {
        fd_.reset();
        return true;
      }
      if (text_.size() < kLongestReport) text_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The errno of a start that failed.
  std::optional<int> failure() const {
    if (text_.empty()) return std::nullopt;
    return std::atoi(text_.c_str());
  }

 private:
  static constexpr std::size_t kLongestReport = 16;
  UniqueFd fd_;
  std::string text_;
};

class OutputStream {
 public:
  explicit OutputStream(const OutputSink& sink) : sink_(sink) {}
  void adopt(UniqueFd fd) {
    fd_ = std::move(fd);
    if (fd_) set_nonblocking(fd_.get());
  }
  bool open() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  // One read; the end of the stream or a failure closes it.
  SinkReply read_once(std::vector<char>& buffer, std::optional<int>& read_error) {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return SinkReply::more;
    if (n < 0 && !read_error) read_error = errno;
    if (n <= 0) {
      fd_.reset();
      return SinkReply::more;
    }
    return deliver(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }

  // The last line without "\n" counts; the descriptor is let go, whoever else holds the pipe.
  void finish() {
    fd_.reset();
    if (sink_.lines && !overflowed_ && !line_.empty() && sink_.take) (void)sink_.take(line_);
    line_.clear();
  }

 private:
  SinkReply deliver(std::string_view bytes) {
    if (!sink_.lines) {
      if (!sink_.take || handed_ >= sink_.cap) return SinkReply::more;
      const auto piece = bytes.substr(0, sink_.cap - handed_);
      handed_ += piece.size();
      return sink_.take(piece);
    }
    SinkReply reply = SinkReply::more;
    while (!bytes.empty() && !overflowed_) {
      const auto lf = bytes.find('\n');
      const auto take = lf == std::string_view::npos ? bytes.size() : lf + 1;
      line_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (line_.size() > sink_.cap) {
        overflowed_ = true;
        line_.clear();
        if (sink_.overflow && sink_.overflow() == SinkReply::end_child)
          reply = SinkReply::end_child;
      } else if (lf != std::string_view::npos) {
        if (sink_.take && sink_.take(line_) == SinkReply::end_child) reply = SinkReply::end_child;
        line_.clear();
      }
    }
    return reply;
  }

  UniqueFd fd_;
  const OutputSink& sink_;
  std::size_t handed_ = 0;
  std::string line_;
  bool overflowed_ = false;
};

int poll_millis(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 1'000'000));
}

// Wakes the run's poll when the cancel comes from another thread.
struct PokeOnCancel {
  LiveRun* live;
  void operator()() const { live->poke(); }
};

// One run from its start to its outcome: start, then a pass at a time until the child ended,
// then the settlement of its outputs, then the outcome.
class ChildJob {
 public:
  explicit ChildJob(const ChildRun& run)
      : run_(run), listed_(live_), out_(run.out), err_(run.err), buffer_(kReadSize) {}
  ChildJob(const ChildJob&) = delete;
  ChildJob& operator=(const ChildJob&) = delete;

  // Spawns the child (through the shim when there is one); why it did not start, if so.
  std::optional<ChildNotStarted> start() {
    if (!listed_) return ChildNotStarted{os_error_text(ECANCELED)};
    SpawnOptions spawn = run_.spawn;
    spawn.in = run_.input ? Stdio::pipe : Stdio::null;
    spawn.out = Stdio::pipe;
    spawn.err = Stdio::pipe;
    UniqueFd shim_said, shim_says;
    if (run_.shim) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return ChildNotStarted{last_os_error_text()};
      shim_said = UniqueFd(fds[0]);
      shim_says = UniqueFd(fds[1]);
      // The shim lowers its own priority before the child starts, which the child inherits.
      spawn.program = *run_.shim;
      spawn.low_priority = false;
      spawn.args = {std::to_string(::getpid()),
                    std::to_string(run_.spawn.low_priority ? kLowPriorityNice : 0),
                    run_.spawn.program.string()};
      spawn.args.insert(spawn.args.end(), run_.spawn.args.begin(), run_.spawn.args.end());
      spawn.pass_fd = shim_says.get();
    }
    auto child = spawn_process(spawn);
    shim_says.reset();
    if (!child) return ChildNotStarted{child.error()};
    child_ = std::move(*child);
    // Without a shim the child runs once the spawn returned.
    report_ = StartReport(std::move(shim_said));
    started_ = !run_.shim;

    input_ = std::move(child_.stdin_pipe);
    if (input_) set_nonblocking(input_.get());
    input_open_ = static_cast<bool>(input_);
    input_bytes_ = run_.input ? std::string_view(*run_.input) : "";
    out_.adopt(std::move(child_.stdout_pipe));
    err_.adopt(std::move(child_.stderr_pipe));
    // Readable once the child ended (glibc 2.36's header declares no C linkage for the wrapper).
    exited_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child_.pid(), 0)));
    wake_on_cancel_.emplace(run_.cancel, PokeOnCancel{&live_});
    return std::nullopt;
  }

  // One pass while the child runs: the requests to end it, its timers, then its input written
  // and its outputs passed on as far as they go without blocking. False once it ended.
  bool pass() {
    if (run_.on_pass) run_.on_pass();
    if (live_.end_now.load()) {
      if (why_ == Why::none) why_ = Why::cancelled;
      end_tree();
    }
    if (!cancel_seen_ && run_.cancel.stop_requested()) {
      cancel_seen_ = Clock::now();
      if (why_ == Why::none) why_ = Why::cancelled;
      if (input_open_) cancel_bytes_ = run_.cancel_input;
    }
    auto state = child_.try_wait();
    if (!state) {
      lost_ = state.error();
      kill_now();
      (void)child_.wait();
      return false;
    }
    if (state->has_value()) {
      status_ = **state;
      return false;
    }
    const auto now = Clock::now();
    const auto next = fire_timers(now);

    pollfd fds[6];
    nfds_t count = 0;
    auto watch = [&](int fd, short events) {
      if (fd < 0) return -1;
      fds[count] = {fd, events, 0};
      return static_cast<int>(count++);
    };
    const std::string_view to_write = unwritten();
    const int in_at = watch(!to_write.empty() ? input_.get() : -1, POLLOUT);
    const int out_at = watch(out_.fd(), POLLIN);
    const int err_at = watch(err_.fd(), POLLIN);
    (void)watch(exited_.get(), POLLIN);
    const int wake_at = watch(live_.wake.get(), POLLIN);
    const int report_at = watch(report_.fd(), POLLIN);
    // The pidfd, the outputs and the wake say everything else; only `on_pass`, a missing pidfd
    // and the timers need a pass when nothing happened.
    int wait_millis = -1;
    if (run_.on_pass || !exited_) {
      wait_millis =
          poll_millis(next ? std::min<Clock::duration>(run_.poll, *next - now) : run_.poll);
    } else if (next) {
      wait_millis = poll_millis(*next - now);
    }
    if (::poll(fds, count, wait_millis) < 0) {
      if (errno == EINTR) return true;
      // Nothing can be pumped any more: end it now rather than leave it blocked on a pipe.
      result_.read_error = errno;
      kill_now();
      wait_blocking();
      return false;
    }
    if (in_at >= 0 && fds[in_at].revents != 0) write_input(to_write);
    for (auto [at, stream] : {std::pair{out_at, &out_}, std::pair{err_at, &err_}}) {
      if (at >= 0 && fds[at].revents != 0 &&
          stream->read_once(buffer_, result_.read_error) == SinkReply::end_child) {
        end_tree();
      }
    }
    if (wake_at >= 0 && fds[wake_at].revents != 0) {
      std::uint64_t count_read = 0;
      // Nothing read is nothing to clear.
      if (::read(live_.wake.get(), &count_read, sizeof count_read) < 0) count_read = 0;
    }
    if (report_at >= 0 && fds[report_at].revents != 0 && report_.read_once()) {
      if (report_.failure()) {
        // The shim ends by itself once it said so.
        kill_now();
        wait_blocking();
        return false;
      }
      started_ = true;
    }
    return true;
  }

  // What the child left in its group would hold the pipes open; through the shim nothing is
  // left by now. The outputs are read to their end within the drain.
  void settle() {
    // A shim that ended before its report was read: what it managed to say decides.
    if (!started_ && report_.fd() >= 0) (void)report_.read_once();
    child_.kill_group();
    listed_.release();
    input_.reset();
    const auto drain_until = Clock::now() + run_.drain;
    while (out_.open() || err_.open()) {
      const auto now = Clock::now();
      if (now >= drain_until) break;
      pollfd fds[2];
      nfds_t count = 0;
      OutputStream* streams[2];
      for (OutputStream* stream : {&out_, &err_}) {
        if (!stream->open()) continue;
        streams[count] = stream;
        fds[count++] = {stream->fd(), POLLIN, 0};
      }
      const int ready =
          ::poll(fds, count, poll_millis(std::min<Clock::duration>(run_.poll, drain_until - now)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents != 0) (void)streams[i]->read_once(buffer_, result_.read_error);
      }
    }
    out_.finish();
    err_.finish();
  }

  ChildRunResult outcome() {
    result_.input_delivered = written_ >= input_bytes_.size();
    if (const auto failed = report_.failure()) {
      result_.outcome = ChildNotStarted{os_error_text(*failed)};
    } else if (lost_) {
      result_.outcome = ChildLost{*lost_};
    } else if (why_ == Why::cancelled) {
      result_.outcome = ChildCancelled{};
    } else if (why_ == Why::timed_out) {
      result_.outcome = ChildTimedOut{};
    } else if (WIFSIGNALED(*status_)) {
      result_.outcome = ChildSignalled{WTERMSIG(*status_)};
    } else {
      result_.outcome = ChildExited{WEXITSTATUS(*status_)};
    }
    return std::move(result_);
  }

 private:
  enum class Why { none, cancelled, timed_out };

  // The grace after the cancel, the deadline and the shim's stop bound: those due fire, and the
  // earliest of the others is returned.
  std::optional<Clock::time_point> fire_timers(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    auto timer = [&](Clock::time_point at, auto&& fire) {
      if (now >= at) {
        fire();
      } else if (!next || at < *next) {
        next = at;
      }
    };
    if (cancel_seen_) timer(*cancel_seen_ + run_.grace, [this] { end_tree(); });
    if (run_.deadline) {
      timer(*run_.deadline, [this] {
        if (why_ == Why::none) why_ = Why::timed_out;
        end_tree();
      });
    }
    if (told_to_stop_) timer(*told_to_stop_ + kShimStopBound, [this] { kill_now(); });
    return next;
  }

  // The input, then the cancel's bytes once the cancel is seen: `written_` counts through both.
  std::string_view unwritten() const {
    if (!input_open_ || !started_) return {};
    if (written_ < input_bytes_.size()) return input_bytes_.substr(written_);
    return cancel_bytes_.substr(std::min(cancel_bytes_.size(), written_ - input_bytes_.size()));
  }

  void write_input(std::string_view to_write) {
    const ssize_t n = ::write(input_.get(), to_write.data(), to_write.size());
    if (n > 0) {
      written_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      input_open_ = false;
      // A child that cannot get its input has nothing to work on.
      if (written_ < input_bytes_.size()) end_tree();
    }
  }

  // The shim ends the tree it adopted; one that does not end in time is killed with it.
  void kill_now() {
    if (!killed_) child_.kill_tree();
    killed_ = true;
  }
  void end_tree() {
    if (!run_.shim) {
      kill_now();
    } else if (!told_to_stop_) {
      ::kill(child_.pid(), SIGTERM);
      told_to_stop_ = Clock::now();
    }
  }
  void wait_blocking() {
    if (auto ended = child_.wait()) {
      status_ = *ended;
    } else {
      lost_ = ended.error();
    }
  }

  const ChildRun& run_;
  ChildRunResult result_;
  LiveRun live_;
  // Before the child: a sink's exception kills and reaps the tree before the run is unlisted.
  Registration listed_;
  ChildProcess child_;
  StartReport report_;
  bool started_ = false;
  UniqueFd input_;
  bool input_open_ = false;
  std::string_view input_bytes_;
  std::string_view cancel_bytes_;
  std::size_t written_ = 0;
  OutputStream out_;
  OutputStream err_;
  UniqueFd exited_;
  std::vector<char> buffer_;
  Why why_ = Why::none;
  std::optional<Clock::time_point> cancel_seen_;
  std::optional<Clock::time_point> told_to_stop_;
  bool killed_ = false;
  std::optional<int> status_;
  std::optional<int> lost_;
  // Last: a callback running on another thread is waited for before `live_` goes.
  std::optional<std::stop_callback<PokeOnCancel>> wake_on_cancel_;
};

// The shim a test program named.
struct GivenShim {
  std::mutex mutex;
  std::optional<fs::path> shim;
};

GivenShim& given_shim() {
  static NeverDestroyed<GivenShim> given;  // runs on other threads may still start at exit
  return given.get();
}

}  // namespace

std::optional<fs::path> find_job_shim() {
  // The program does not move.
  static const std::optional<fs::path> beside_program = [] -> std::optional<fs::path> {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self.parent_path() / JOB_SHIM_NAME;
  }();
  std::optional<fs::path> shim;
  {
    std::lock_guard lock(given_shim().mutex);
    shim = given_shim().shim;
  }
  if (!shim) shim = beside_program;
  if (!shim || ::access(shim->c_str(), X_OK) != 0) return std::nullopt;
  return shim;
}

void use_job_shim(std::optional<fs::path> shim) {
  std::lock_guard lock(given_shim().mutex);
  given_shim().shim = std::move(shim);
}

OutputSink append_to(std::string& bytes, std::size_t cap) {
  OutputSink sink;
  sink.cap = cap;
  sink.take = [&bytes](std::string_view chunk) {
    bytes.append(chunk);
    return SinkReply::more;
  };
  return sink;
}

void end_child_runs(std::chrono::milliseconds limit) {
  live_runs().end_all(limit);
}

ChildRunResult run_child(const ChildRun& run) {
  ChildJob job(run);
  if (auto refused = job.start()) {
    ChildRunResult result;
    result.outcome = std::move(*refused);
    return result;
  }
  while (job.pass()) {
  }
  job.settle();
  return job.outcome();
}

}  // namespace velmo::core
