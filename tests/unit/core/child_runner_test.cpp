#include "core/child_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "job_shim_seam.h"
#include "process_ended.h"
#include "silent_shim.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace velmo::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lines of standard output, shared with the test's thread.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> seen;
  OutputSink sink() {
    OutputSink s;
    s.lines = true;
    s.take = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      seen.emplace_back(line);
      return SinkReply::more;
    };
    return s;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  std::vector<pid_t> pids(std::size_t n) {
    std::lock_guard lock(mutex);
    std::vector<pid_t> out;
    for (std::size_t i = 0; i < n && i < seen.size(); ++i) out.push_back(std::stoi(seen[i]));
    return out;
  }
};

OutputSink collect(std::string& into) {
  OutputSink s;
  s.take = [&into](std::string_view chunk) {
    into.append(chunk);
    return SinkReply::more;
  };
  return s;
}

ChildRun sh(std::string script, std::optional<std::filesystem::path> shim) {
  ChildRun run;
  run.spawn.program = "/bin/sh";
  run.spawn.args = {"-c", std::move(script)};
  run.spawn.env = {"PATH=/usr/bin:/bin"};
  run.shim = std::move(shim);
  run.drain = 300ms;
  return run;
}

// Both ways of starting a child; the shim must be found (ctest passes its place).
std::vector<std::pair<const char*, std::optional<std::filesystem::path>>> modes() {
  const auto shim = find_job_shim();
  EXPECT_TRUE(shim) << "velmo-job-shim not found: run through ctest, which sets VELMO_JOB_SHIM";
  return {{"through the shim", shim}, {"direct", std::nullopt}};
}

// Prints the pids of a grandchild in the group, one in a session of its own and one that was
// double-forked away from its parent, then ignores SIGTERM and the cancel line.
constexpr const char* kTreeScript =
    "sleep 60 & echo $!; setsid sleep 60 & echo $!; (setsid sleep 60 & echo $!) ; echo $$; "
    "trap '' TERM; read line; echo \"heard $line\"; while :; do sleep 1; done";

TEST(ChildRunner, IgnoredCancelEndsChildAndGrandchildrenAfterTheGrace) {
  for (const auto& [name, shim] : modes()) {
    SCOPED_TRACE(name);
    Lines out;
    std::stop_source cancel;
    auto run = sh(kTreeScript, shim);
    run.input = "";
    run.cancel_input = "cancel\n";
    run.out = out.sink();
    run.cancel = cancel.get_token();
    run.grace = 1s;  // time enough to answer the cancel line on a loaded machine
    run.on_pass = [&] {
      if (out.count() >= 4) cancel.request_stop();
    };
    run.deadline = std::chrono::steady_clock::now() + 60s;  // only a fault reaches it
    const auto ran = run_child(run);
    EXPECT_TRUE(std::holds_alternative<ChildCancelled>(ran.outcome)) << ran.outcome.index();
    ASSERT_GE(out.count(), 5u);
    EXPECT_EQ(out.seen[4], "heard cancel\n");  // the cancel line came before the kill
    const auto pids = out.pids(4);
    // The double-forked one escaped its parent before the kill: only the shim holds it.
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (!shim && i == 2) {
        ::kill(pids[i], SIGKILL);
        continue;
      }
      EXPECT_TRUE(testing::process_ended(pids[i])) << "process " << i << " of the job still runs";
    }
  }
}

TEST(ChildRunner, DetachedGrandchildHoldingTheOutputsDoesNotHoldTheSettlement) {
  for (const auto& [name, shim] : modes()) {
    SCOPED_TRACE(name);
    Lines out;
    std::string err;
    auto run = sh("setsid sleep 60 & echo $!; echo bye >&2", shim);
    run.out = out.sink();
    run.err = collect(err);
    auto settled = std::async(std::launch::async, [&] { return run_child(run); });
    const bool in_time = settled.wait_for(60s) == std::future_status::ready;
    const auto pids = out.pids(1);
    ASSERT_EQ(pids.size(), 1u);
    if (!in_time) ::kill(pids[0], SIGKILL);  // lets the run end so the test can report
    ASSERT_TRUE(in_time) << "the run did not settle while a detached grandchild held its pipes";
    const auto ran = settled.get();
    ASSERT_TRUE(std::holds_alternative<ChildExited>(ran.outcome));
    EXPECT_EQ(std::get<ChildExited>(ran.outcome).code, 0);
    EXPECT_EQ(err, "bye\n");
    if (shim) {
      EXPECT_TRUE(testing::process_ended(pids[0])) << "the detached grandchild outlived its job";
    } else {
      ::kill(pids[0], SIGKILL);  // out of reach without the shim
    }
  }
}

TEST(ChildRunner, ChattyStandardErrorBeforeALargeInputDoesNotDeadlock) {
  for (const auto& [name, shim] : modes()) {
    SCOPED_TRACE(name);
    std::string out, err;
    auto run = sh("head -c 1048576 /dev/zero >&2; head -c 300000 | wc -c", shim);
    run.input = std::string(300000, 'i');
    run.out = collect(out);
    run.err = collect(err);
    run.deadline = std::chrono::steady_clock::now() + 60s;  // reached only by a deadlock
    const auto ran = run_child(run);
    ASSERT_TRUE(std::holds_alternative<ChildExited>(ran.outcome)) << ran.outcome.index();
    EXPECT_TRUE(ran.input_delivered);
    EXPECT_EQ(out, "300000\n");
    EXPECT_EQ(err.size(), 1048576u);
  }
}

TEST(ChildRunner, OutcomesOfTheEnd) {
  struct Case {
    const char* script;
    ChildOutcome expected;
  };
  const Case cases[] = {
      {"exit 0", ChildExited{0}},
      {"exit 3", ChildExited{3}},
      {"kill -9 $$", ChildSignalled{9}},
      {"kill -TERM $$", ChildSignalled{SIGTERM}},
      {"kill -USR1 $$", ChildSignalled{SIGUSR1}},
  };
  for (const auto& [name, shim] : modes()) {
    SCOPED_TRACE(name);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.script);
      const auto ran = run_child(sh(c.script, shim));
      ASSERT_EQ(ran.outcome.index(), c.expected.index());
      if (const auto* exited = std::get_if<ChildExited>(&ran.outcome)) {
        EXPECT_EQ(exited->code, std::get<ChildExited>(c.expected).code);
      } else {
        EXPECT_EQ(std::get<ChildSignalled>(ran.outcome).signal,
                  std::get<ChildSignalled>(c.expected).signal);
      }
    }

    // A deadline ends the run (its tree as a cancel does); an end before it is an ordinary end.
    auto slow = sh("exec sleep 60", shim);
    slow.deadline = std::chrono::steady_clock::now() + 200ms;
    EXPECT_TRUE(std::holds_alternative<ChildTimedOut>(run_child(slow).outcome));
    auto quick = sh("exit 0", shim);
    quick.deadline = std::chrono::steady_clock::now() + 60s;
    EXPECT_TRUE(std::holds_alternative<ChildExited>(run_child(quick).outcome));

    ChildRun missing;
    missing.spawn.program = "/nonexistent/velmo-program";
    missing.shim = shim;
    const auto ran = run_child(missing);
    ASSERT_TRUE(std::holds_alternative<ChildNotStarted>(ran.outcome));
    EXPECT_EQ(std::get<ChildNotStarted>(ran.outcome).error,
              "No such file or directory (os error 2)");
  }
}

TEST(ChildRunner, SinksSplitLinesAndKeepTheirCaps) {
  const auto shim = find_job_shim();
  std::vector<std::string> lines;
  int overflows = 0;
  std::string head;
  auto run = sh("printf 'a\\nbbb\\ncc'; head -c 100000 /dev/zero >&2", shim);
  run.out.lines = true;
  run.out.cap = 4;  // "bbb\n" fits exactly
  run.out.take = [&](std::string_view line) {
    lines.emplace_back(line);
    return SinkReply::more;
  };
  run.out.overflow = [&] {
    ++overflows;
    return SinkReply::more;
  };
  run.err = collect(head);
  run.err.cap = 10;
  ASSERT_TRUE(std::holds_alternative<ChildExited>(run_child(run).outcome));
  EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "bbb\n", "cc"}));
  EXPECT_EQ(overflows, 0);
  EXPECT_EQ(head, std::string(10, '\0'));

  // A longer line ends the deliveries; a sink may end the child.
  lines.clear();
  auto longer = sh("printf 'a\\nbbbbb\\nc\\n'", shim);
  longer.out = run.out;
  EXPECT_TRUE(std::holds_alternative<ChildExited>(run_child(longer).outcome));
  EXPECT_EQ(lines, (std::vector<std::string>{"a\n"}));
  EXPECT_EQ(overflows, 1);

  auto ended_by_sink = sh("echo stop; exec sleep 60", shim);
  ended_by_sink.out.take = [](std::string_view) { return SinkReply::end_child; };
  ended_by_sink.deadline = std::chrono::steady_clock::now() + 60s;
  const auto ran = run_child(ended_by_sink);
  ASSERT_TRUE(std::holds_alternative<ChildSignalled>(ran.outcome)) << ran.outcome.index();
}

// A shim that never reports the start leaves the run to its cancel, its deadline and its end;
// no input goes to a child that may not run.
TEST(ChildRunner, AShimThatNeverReportsIsEndedLikeAnyRun) {
  testing::TempDir dir("velmo-silent-shim");
  struct Case {
    const char* name;
    const char* then;  // what the stand-in does after its pid is out
    bool cancel;
    bool deadline;
    ChildOutcome expected;
  };
  const Case cases[] = {
      {"cancelled", "exec sleep 600", true, false, ChildCancelled{}},
      {"past its deadline", "exec sleep 600", false, true, ChildTimedOut{}},
      // What it leaves behind holds the report open.
      {"ends by itself", "(exec sleep 600) & exit 4", false, false, ChildExited{4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = dir / (std::string(c.name) + ".pid");
    ChildRun run = sh("exit 0", testing::write_silent_shim(dir.path(), pid_file, c.then));
    run.input = "never to be read";
    std::stop_source cancel;
    run.cancel = cancel.get_token();
    if (c.cancel) run.on_pass = [&] { cancel.request_stop(); };
    if (c.deadline) run.deadline = std::chrono::steady_clock::now() + 200ms;
    auto settled = std::async(std::launch::async, [&] { return run_child(run); });
    const bool in_time = settled.wait_for(60s) == std::future_status::ready;
    if (!in_time) {
      std::ifstream pid(pid_file);
      pid_t p = 0;
      if (pid >> p) ::kill(p, SIGKILL);  // lets the run end so the test can report
    }
    ASSERT_TRUE(in_time) << "the run waited for a report that never came";
    const auto ran = settled.get();
    EXPECT_EQ(ran.outcome.index(), c.expected.index());
    if (const auto* exited = std::get_if<ChildExited>(&ran.outcome)) {
      EXPECT_EQ(exited->code, 4);
      // Its leftover could have read the input.
      EXPECT_FALSE(ran.input_delivered);
    }
  }
}

// The program finds the shim beside itself only: what the tests are given reaches no program
// built as the shipped one is.
TEST(JobShim, TheProgramLooksOnlyBesideItself) {
  const auto shim = find_job_shim();
  ASSERT_TRUE(shim) << "velmo-job-shim not found: run through ctest, which sets VELMO_JOB_SHIM";
  testing::TempDir dir("velmo-shim-lookup");
  const fs::path built = fs::path(VELMO_BINARY_DIR) / "tests/tools/shim-lookup/shim-lookup";
  // A copy, not a link: the program's place is the file the kernel started.
  std::error_code ec;
  fs::create_hard_link(built, dir / "shim-lookup", ec);
  if (ec) fs::copy_file(built, dir / "shim-lookup");
  fs::create_symlink(*shim, dir / "velmo-job-shim");
  auto lookup = [&](const fs::path& program) {
    std::string out;
    ChildRun run;
    run.spawn.program = program;
    run.spawn.env = {std::string(testing::JOB_SHIM_VARIABLE) + "=" + shim->string()};
    run.out = collect(out);
    run.shim = std::nullopt;
    EXPECT_TRUE(std::holds_alternative<ChildExited>(run_child(run).outcome)) << program;
    return out;
  };
  EXPECT_EQ(lookup(built), "\n");
  EXPECT_EQ(lookup(dir / "shim-lookup"), (dir / "velmo-job-shim").string() + "\n");
}

// The program's end, in a process of its own: the exit hook, and a program that just dies.
TEST(ChildRunnerDeathTest, NothingOfAJobOutlivesTheProgram) {
  // Forked where the statement stands: the pid file's name is the parent's.
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto shim = find_job_shim();
  ASSERT_TRUE(shim);
  const std::string pid_file =
      ::testing::TempDir() + "velmo-runner-" + std::to_string(::getpid()) + ".pids";
  // Starts a job on a thread of its own and waits until it has shown its tree.
  auto start_job = [&](Lines& out, std::thread& thread) {
    thread = std::thread([&out, &shim] {
      // No input: nothing breaks when the program goes, the job would run on by itself.
      auto run = sh(kTreeScript, shim);
      run.out = out.sink();
      (void)run_child(run);
    });
    if (!testing::wait_until([&] { return out.count() >= 4; }, 60s)) std::_Exit(2);
    std::ofstream file(pid_file);
    for (pid_t p : out.pids(4)) file << p << "\n";
  };
  auto job_ended = [&] {
    std::ifstream file(pid_file);
    pid_t p = 0;
    int n = 0;
    while (file >> p) {
      if (!testing::process_ended(p)) return false;
      ++n;
    }
    return n == 4;
  };

  auto exit_through_the_hook = [&] {
    Lines out;
    std::thread thread;
    start_job(out, thread);
    end_child_runs(30s);
    // Every process of the job is gone by now, and no later run starts.
    bool gone = true;
    for (pid_t p : out.pids(4)) gone = gone && ::kill(p, 0) != 0;
    thread.join();
    const auto later = run_child(sh("exit 0", shim));
    std::_Exit(gone && std::holds_alternative<ChildNotStarted>(later.outcome) ? 0 : 1);
  };
  auto die_mid_run = [&] {
    Lines out;
    std::thread thread;
    start_job(out, thread);
    std::_Exit(0);  // no hook: the shim hears that its parent ended
  };
  EXPECT_EXIT(exit_through_the_hook(), ::testing::ExitedWithCode(0), "");
  std::remove(pid_file.c_str());
  EXPECT_EXIT(die_mid_run(), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(job_ended()) << "a process of the job outlived the program";
  std::remove(pid_file.c_str());
}

}  // namespace
}  // namespace velmo::core
