#pragma once
// Runs one child to its settled end: its input written without blocking, its two outputs handed
// to sinks, a cancel, a deadline and a grace before its whole tree is killed, and a settlement
// that cannot hang on a descendant holding a pipe. Started through the job shim when it is
// found, so that nothing the child leaves behind outlives the run or the program.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/process.h"

namespace velmo::core {

inline constexpr std::string_view JOB_SHIM_NAME = "velmo-job-shim";

// velmo-job-shim beside the running program, or the shim given to use_job_shim; nothing when that
// file is missing or cannot be run.
std::optional<std::filesystem::path> find_job_shim();

// For test programs, which are not built beside the shim; std::nullopt goes back to the place
// beside the program. The program itself never calls it: nothing from its environment or its
// caller chooses what its jobs' children start under.
void use_job_shim(std::optional<std::filesystem::path> shim);

enum class SinkReply { more, end_child };

// Where one output stream goes. Without `take` the bytes are read and dropped.
struct OutputSink {
  // Chunks as read or, with `lines`, each line with its "\n" (the last may lack it).
  std::function<SinkReply(std::string_view)> take;
  bool lines = false;
  // Chunks: the bytes handed over in all, the rest is read and dropped. Lines: the longest line,
  // "\n" included; a longer one goes to `overflow` and ends the deliveries.
  std::size_t cap = std::numeric_limits<std::size_t>::max();
  std::function<SinkReply()> overflow;
};

// Chunks appended to `bytes`, at most `cap` of them in all.
OutputSink append_to(std::string& bytes, std::size_t cap = std::numeric_limits<std::size_t>::max());

struct ChildRun {
  // Program, arguments, environment, folder and priority; the runner sets the standard streams.
  SpawnOptions spawn;
  // Standard input: a pipe holding these bytes, open until the run settles; /dev/null without.
  std::optional<std::string> input;
  // Written after `input` once the cancel is seen (a child that stops on its own).
  std::string cancel_input;
  OutputSink out;
  OutputSink err;
  std::stop_token cancel;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // From the cancel to the tree kill.
  std::chrono::milliseconds grace{0};
  // Longest wait between two calls of `on_pass` (and passes of the loop without a pidfd).
  std::chrono::milliseconds poll{50};
  // After the child ended and its tree was killed: how long the outputs may take to reach their
  // end before they are abandoned (a process out of reach may hold a pipe).
  std::chrono::milliseconds drain{std::chrono::seconds(2)};
  // Called on the running thread at every pass, before the cancel is looked at.
  std::function<void()> on_pass;
  // The job shim to start the child through; without one the child is started directly and
  // what leaves its group after its parent ended is out of reach.
  std::optional<std::filesystem::path> shim = find_job_shim();
};

struct ChildExited {
  int code = 0;
};
struct ChildSignalled {
  int signal = 0;
};
struct ChildCancelled {};
struct ChildTimedOut {};
struct ChildNotStarted {
  std::string error;  // the system's text
};
// Its end could not be learned (errno of the wait); the tree was killed.
struct ChildLost {
  int error = 0;
};
using ChildOutcome = std::variant<ChildExited, ChildSignalled, ChildCancelled, ChildTimedOut,
                                  ChildNotStarted, ChildLost>;

struct ChildRunResult {
  ChildOutcome outcome;
  // Every byte of `input` was written. A write that fails before then ends the tree.
  bool input_delivered = true;
  // errno of a failed read or wait for output; that stream ended there.
  std::optional<int> read_error;
};

// Runs on the calling thread, which must live until it returns; sinks and `on_pass` are called on
// it. Exceptions of the sinks pass through after the tree was killed and reaped.
ChildRunResult run_child(const ChildRun& run);

// Ends the trees of every unfinished run with no grace and waits at most `limit` for them; runs
// started afterwards do not start. For the program's exit.
void end_child_runs(std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace velmo::core
