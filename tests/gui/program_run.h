#pragma once
// One run of the program under test in a home of its own: the home, the environment, the start
// as a user without capabilities and what the page reports.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "temp_dir.h"

namespace velmo::gui {

extern const std::filesystem::path kProgram;
inline constexpr const char* kIdentifier = "ai.tarnex.velmo";

// Variables set over a run's usual environment; nullopt leaves one out.
using Overrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A home with a runtime folder of its own, so that no other instance takes the start over.
struct RunHome {
  testing::TempDir home{"velmo-home"};

  RunHome();
  std::filesystem::path own_cache() const { return home / ".cache" / kIdentifier; }
  std::filesystem::path own_state() const { return home / ".local/state" / kIdentifier; }
  // Where the single instance keeps its lock and socket on this machine.
  std::filesystem::path own_instance() const;
  // The home's folders, its runtime folder and the page's scenario `mode`: what a run sets over
  // the environment it starts from.
  std::vector<std::pair<std::string, std::string>> variables(
      const std::string& mode = "desktop") const;
  // This process's environment with the home's folders and the page's scenario `mode`, then
  // `set` over that.
  std::vector<std::string> environment(const Overrides& set = {},
                                       const std::string& mode = "desktop") const;
};

core::SpawnOptions program_options(std::vector<std::string> env, std::filesystem::path cwd = "/",
                                   std::vector<std::string> args = {});

// `options` run by `launcher`: it is given `launcher_args`, then the program and its arguments.
core::SpawnOptions launched_by(core::SpawnOptions options, std::filesystem::path launcher,
                               std::vector<std::string> launcher_args);

// `options` with the program's standard output and error (those given) written to files instead
// of pipes: for output that must not wait for the test to read it, or that the program reads back.
core::SpawnOptions written_to(core::SpawnOptions options,
                              const std::optional<std::filesystem::path>& out,
                              const std::optional<std::filesystem::path>& err);

// `options` as a user without capabilities, for whom a folder of root's is one it may not write
// (and for root bubblewrap makes no user namespace): a root run switches to uid 65534 with a
// session bus and a copy of the X authority of its own, and hands that user the home, all but
// the paths in `root_keeps`; an unprivileged run is that user already, and those paths are
// closed to it (mode 0000) instead. Fails when the home cannot be handed over.
std::expected<core::SpawnOptions, std::string> unprivileged(
    const RunHome& run, core::SpawnOptions options,
    const std::vector<std::filesystem::path>& root_keeps = {});

// The program started with `options`, its standard input /dev/null unless the options close it:
// what ProgramRun holds, for a test that reads the program's output its own way. Failure: the
// system's error text.
std::expected<core::ChildProcess, std::string> start_program(core::SpawnOptions options);

// The program started with `options`; at the end it is killed with everything it started.
struct ProgramRun {
  core::ChildProcess child;
  std::string out, err;
  // Once the program ended by itself, as ended_or_shown saw it.
  std::optional<int> status;

  explicit ProgramRun(core::SpawnOptions options);
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool started() const { return child.pid() > 0; }
  // read_until and read_until_reported on this run's pipes.
  bool read_until(const std::function<bool()>& done, std::chrono::seconds limit);
  bool reported(const std::string& check, std::chrono::seconds limit = std::chrono::seconds(120));
  // Whether the page reported the window shown after its start.
  bool shown();
  // Until the window showed or the program ended by itself (what it started may hold its pipes
  // on); then its wait status, if it ended.
  std::optional<int> ended_or_shown(std::chrono::seconds limit = std::chrono::seconds(120));
  std::string logs() const { return "\n--- output ---\n" + out + "\n--- errors ---\n" + err; }
};

}  // namespace velmo::gui
