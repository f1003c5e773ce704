/*
 * Puts together the home, environment and command line of a program start, runs it and follows its
 * output. Spawn options begin in program_options; each wrapper then puts a launcher in front of
 * the command so far, so the one applied last runs first. ProgramRun spawns the result and
 * searches the text gathered in out and err for the page's reports. What a test plants for an
 * unprivileged run must be in the home before unprivileged changes the owners.
 */
#include "program_run.h"

#include <unistd.h>

#include <cstdlib>

#include "child_run.h"
#include "core/app_folders.h"
#include "wait_until.h"

namespace velmo::gui {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(VELMO_BINARY_DIR) / "velmo-desktop-gui-test";

namespace {

// The user an unprivileged run switches to when the tests run as root.
constexpr uid_t kNobody = 65534;
const std::string kReady = "\"check\":\"desktop ready\"";

}  // namespace

fs::path RunHome::own_instance() const {
  return own_state() / core::this_machines_instance_name();
}

RunHome::RunHome() {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
}

std::vector<std::pair<std::string, std::string>> RunHome::variables(const std::string& mode) const {
  auto all = testing::home_environment(home.path());
  all.insert(all.end(), {{"XDG_RUNTIME_DIR", (home / "run").string()},
                         {"VELMO_GUI_MODE", mode},
                         {"NO_AT_BRIDGE", "1"}});
  return all;
}

std::vector<std::string> RunHome::environment(const Overrides& set, const std::string& mode) const {
  auto all = variables(mode);
  std::vector<std::string> unset;
  for (const auto& [name, value] : set) {
    // Dropping the entry first keeps a name from being listed twice. A nullopt name also goes into
    // unset, because this process's own environment may hold it too.
    std::erase_if(all, [&](const auto& entry) { return entry.first == name; });
    if (value)
      all.emplace_back(name, *value);
    else
      unset.push_back(name);
  }
  return environment_with(all, unset);
}

core::SpawnOptions program_options(std::vector<std::string> env, fs::path cwd,
                                   std::vector<std::string> args) {
  core::SpawnOptions options;
  options.program = kProgram;
  options.args = std::move(args);
  options.env = std::move(env);
  options.cwd = std::move(cwd);
  return options;
}

core::SpawnOptions launched_by(core::SpawnOptions options, fs::path launcher,
                               std::vector<std::string> launcher_args) {
  // Program P with argument a, under launcher L given x, becomes L x P a. The old program and
  // arguments must be read before they are overwritten; environment and working folder now apply
  // to the launcher.
  launcher_args.push_back(options.program.string());
  launcher_args.insert(launcher_args.end(), options.args.begin(), options.args.end());
  options.program = std::move(launcher);
  options.args = std::move(launcher_args);
  return options;
}

core::SpawnOptions written_to(core::SpawnOptions options, const std::optional<fs::path>& out,
                              const std::optional<fs::path>& err) {
  // The shell opens the files and becomes the program: its pid is the program's.
  std::string script = "o=$1 e=$2; shift 2; exec \"$@\"";
  // The paths travel as $1 and $2, not in the script text, so spaces or quotes in them need no
  // escaping. A path not given is passed as an empty string, which keeps shift 2 right.
  if (out) {
    script += " >\"$o\"";
    options.out = core::Stdio::null;
  }
  if (err) {
    script += " 2>\"$e\"";
    options.err = core::Stdio::null;
  }
  return launched_by(std::move(options), "/bin/sh",
                     {"-c", script, "sh", out.value_or("").string(), err.value_or("").string()});
}

std::expected<core::SpawnOptions, std::string> unprivileged(
    const RunHome& run, core::SpawnOptions options, const std::vector<fs::path>& root_keeps) {
  const auto kept = [&](const fs::path& path) {
    for (const auto& keep : root_keeps) {
      if (path == keep) return true;
    }
    return false;
  };
  if (::geteuid() != 0) {
    for (const auto& path : root_keeps) fs::permissions(path, fs::perms::none);
    return options;
  }
  const fs::path& home = run.home.path();
  std::erase_if(options.env, [](const std::string& e) {
    return e.starts_with("DBUS_SESSION_BUS_ADDRESS=") || e.starts_with("XAUTHORITY=");
  });
  // Copied before the walk below, so that the copy changes owner with the rest. copy_file throws
  // if the target already exists.
  if (const char* authority = std::getenv("XAUTHORITY")) {
    fs::copy_file(authority, home / ".Xauthority");
    options.env.push_back("XAUTHORITY=" + (home / ".Xauthority").string());
  }
  // lchown changes a link itself, not what it names, so links planted in the home leave files
  // outside it alone. The walk does not yield the home, hence this separate call.
  if (::lchown(home.c_str(), kNobody, kNobody) != 0)
    return std::unexpected("cannot hand over home");
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator();
       ++it) {
    // Matches whole paths, so a kept path must be spelled as the walk yields it; everything
    // beneath it stays root's too.
    if (kept(it->path())) {
      it.disable_recursion_pending();
    } else if (::lchown(it->path().c_str(), kNobody, kNobody) != 0) {
      return std::unexpected("cannot hand over " + it->path().string());
    }
  }
  return launched_by(std::move(options), "/usr/bin/setpriv",
                     {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                      "--clear-groups", "/usr/bin/dbus-run-session", "--"});
}

std::expected<core::ChildProcess, std::string> start_program(core::SpawnOptions options) {
  // Closed only where the test asks for it, as a launcher may leave it.
  if (options.in != core::Stdio::closed) options.in = core::Stdio::null;
  return core::spawn_process(options);
}

ProgramRun::ProgramRun(core::SpawnOptions options) {
  auto spawned = start_program(std::move(options));
  if (spawned)
    child = std::move(*spawned);
  else
    err = "cannot start: " + spawned.error();
}

ProgramRun::~ProgramRun() {
  if (!started()) return;
  // Once reaped, only what it left behind in its group.
  child.kill_tree();
  (void)child.wait();
}

bool ProgramRun::read_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  return gui::read_until(child, out, err, done, limit);
}

bool ProgramRun::reported(const std::string& check, std::chrono::seconds limit) {
  return read_until_reported(child, out, err, check, limit);
}

bool ProgramRun::shown() {
  if (!started() || !reported("desktop ready")) return false;
  const std::string line = out.substr(out.find(kReady));
  // The quotes carry backslashes because this part of the report is JSON text held inside a JSON
  // string.
  return line.substr(0, line.find('\n')).find("\\\"shown\\\":true") != std::string::npos;
}

std::optional<int> ProgramRun::ended_or_shown(std::chrono::seconds limit) {
  if (!started()) return status;
  const auto ended = [&] {
    if (auto waited = child.try_wait(); waited && *waited) status = **waited;
    return status.has_value();
  };
  read_until([&] { return ended() || out.find(kReady) != std::string::npos; }, limit);
  // Both pipes closed as it ended: the status follows.
  if (!status && !child.stdout_pipe && !child.stderr_pipe) testing::wait_until(ended, limit);
  // Empty when the window showed, but also when the limit passed or the program never started, so
  // a caller that needs the window must still ask shown().
  return status;
}

}  // namespace velmo::gui
