/*
 * Starts this same executable as a child process, reads the JSON reports that child prints on its
 * standard output, samples the memory of its process tree from /proc and prints the figures as
 * tables. drive() prepares a temporary home and environment first, because run_program hands its
 * children a copy of the environment as it stands. One full run comes first, then short starts
 * with the sandbox off, with it on, and of the floor program, in turn. Within a run, take_report
 * folds each report into a Results, and the polling loop takes the memory samples while the child
 * is still alive. A failed run or an error reported by the page makes the exit code 1.
 */
#include "driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "core/json.h"

// POSIX leaves this declaration to the program. It reflects the setenv calls made in drive() and
// make_home().
extern char** environ;

namespace velmo::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::Json;
using namespace std::chrono_literals;

// Counted from just before the spawn, for each run on its own.
constexpr auto kHardTimeout = 240s;
// The page stays idle for 3 s after it is shown; memory is read in the middle of that pause.
constexpr auto kIdleSampleDelay = 2s;
constexpr double kMiB = 1024.0 * 1024.0;

// One process at one moment. The -1 values mean the figure was not read; private_mib starts at 0
// because it is a sum over several lines.
struct ProcessMemory {
  int pid = 0;
  std::string name;
  double rss_mib = -1;
  double pss_mib = -1;  // shared pages counted in part: what the process costs the machine
  // Pages no other process maps. PSS also falls as other programs map the same libraries (other
  // WebKit programs on a shared machine); this does not.
  double private_mib = 0;
  // Only the difference to the root process's value is used, so the boot time itself does not
  // matter.
  std::uint64_t started = 0;  // clock ticks after boot
};

// One throughput report of the page. The path is the page's own label, and find_throughput
// compares it letter for letter, so a changed label drops its row from the summary.
struct Throughput {
  std::string path;
  std::uint64_t size = 0;
  std::vector<double> seconds;
  std::vector<double> shell_seconds;  // the shell's part: making the bytes and handing them over
  bool intact = true;
  std::string load;  // when the page reported the figure
};

// What one run yields. Optional and empty members mean that the report or sample did not come, and
// print_table leaves out or dashes what is missing.
struct Results {
  std::optional<double> shown_ms;
  std::vector<double> round_trip_ms;
  // Calls averaged into each sample of round_trip_ms; the latest report sets it for all samples.
  int round_trip_group = 1;
  std::vector<Throughput> throughputs;
  std::vector<std::string> errors;
  std::vector<ProcessMemory> idle;
  bool idle_sandboxed = false;  // read with the idle memory, while the processes run
  std::vector<ProcessMemory> after;
  std::vector<ProcessMemory> collected;  // after the page dropped its buffers and a collection
  std::vector<std::pair<std::string, double>> marks;  // ms after the spawn
  // Wall-clock time, unlike the steady clock used for the other durations, because the page's
  // marks carry epoch times and can only be compared with the same clock.
  double spawn_epoch_ms = 0;
  // Set by take_report, which does not know the pid, and cleared by the loop in run_program once
  // it has taken the sample.
  bool collect_now = false;
  bool done = false;
};

// Gives nullopt when the status file cannot be opened, as for a process that has already ended. If
// one of the other files cannot be read, its fields keep their defaults.
std::optional<ProcessMemory> memory_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  ProcessMemory memory{pid, "", -1};
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      // The 6 skips "VmRSS:"; strtod passes over the blanks and stops at the unit. 204800 kB
      // becomes 200 MiB.
      memory.rss_mib = std::strtod(line.c_str() + 6, nullptr) / 1024.0;  // the file gives kB
    }
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  while (std::getline(rollup, line)) {
    if (line.starts_with("Pss:")) memory.pss_mib = std::strtod(line.c_str() + 4, nullptr) / 1024.0;
    // Several lines share this prefix, such as Private_Clean and Private_Dirty, so they are added
    // up.
    if (line.starts_with("Private_")) {
      memory.private_mib += std::strtod(line.c_str() + line.find(':') + 1, nullptr) / 1024.0;
    }
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string fields;
  std::getline(stat, fields);
  // The search runs from the end because the name itself may contain a closing parenthesis. The
  // offset of 2 then skips that parenthesis and the space after it.
  if (const auto close = fields.rfind(')'); close != std::string::npos) {
    // starttime is the 22nd field; the 3rd is the first after the name.
    std::istringstream rest(fields.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
      if (i == 22) memory.started = std::strtoull(field.c_str(), nullptr, 10);
    }
  }
  // The status name is cut at 15 characters and follows the main thread's name; argv[0] does not.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string program;
  // Arguments in this file are separated by NUL bytes, so reading up to the first one yields
  // argv[0] alone.
  std::getline(cmdline, program, '\0');
  memory.name = fs::path(program).filename().string();
  return memory;
}

// Gives -1 when the process ended before its file was read. The format skips the state letter and
// takes the number after it.
int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name in parentheses may hold spaces; the fields after it are plain.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  int parent = -1;
  return std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1 ? parent : -1;
}

// The process and all its descendants (the web and network processes), the process first.
std::vector<ProcessMemory> tree_memory(int root) {
  // One pass over /proc records each process under its parent, and the walk below then needs no
  // further listing.
  std::map<int, std::vector<int>> children;
  std::error_code ec;
  // The error_code forms end the loop on a failure instead of throwing.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the entries named by digits alone are processes; this check also keeps stoi from
    // throwing on names such as "meminfo".
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const int pid = std::stoi(name);
    children[parent_of(pid)].push_back(pid);
  }
  std::vector<ProcessMemory> found;
  std::vector<int> queue{root};
  // A breadth-first walk by index, because the loop appends to the queue and that can invalidate
  // iterators. With root 100, its children 101 and 102, and 103 under 101, the order is 100, 101,
  // 102, 103.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    // A process that ended since the listing is left out, but the children recorded under it are
    // still visited.
    if (auto memory = memory_of(queue[i])) found.push_back(*memory);
    for (int child : children[queue[i]]) queue.push_back(child);
  }
  return found;
}

// The values index the arrays in StartFigures, so a new role needs larger arrays there and an
// entry in the role loop of drive().
enum class Role { ui, web, network, sandbox };

// What a process of the tree is: the UI process is the root; bubblewrap and its D-Bus proxy wrap
// each sandboxed web process.
Role role_of(const ProcessMemory& p, int root) {
  // The pid is tested first, so the root counts as the UI process whatever its name is. Anything
  // that matches no test below falls to the web role.
  if (p.pid == root) return Role::ui;
  if (p.name.find("Network") != std::string::npos) return Role::network;
  if (p.name == "bwrap" || p.name == "xdg-dbus-proxy") return Role::sandbox;
  return Role::web;
}

// Takes the first entry of the tree as its root. An empty tree gives 0, since front() is only
// called inside the loop. The measure picks the field to add, PSS unless the caller says
// otherwise.
double role_total(const std::vector<ProcessMemory>& tree, Role role,
                  double ProcessMemory::*measure = &ProcessMemory::pss_mib) {
  double sum = 0;
  for (const auto& p : tree) {
    if (role_of(p, tree.front().pid) == role) sum += p.*measure;
  }
  return sum;
}

std::string link_of(int pid, const char* name) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/" + name, ec).string();
}

// Whether every web process of the tree runs in a mount namespace other than the UI process's.
bool web_sandboxed(const std::vector<ProcessMemory>& tree) {
  if (tree.empty()) return false;
  // The link's text identifies the namespace, so two processes share a mount namespace when their
  // texts are equal.
  const std::string own = link_of(tree.front().pid, "ns/mnt");
  // Keeps a tree without any web process from counting as sandboxed. The name test is exact here,
  // narrower than the web role of role_of.
  bool any = false;
  for (const auto& p : tree) {
    if (p.name != "WebKitWebProcess") continue;
    if (link_of(p.pid, "ns/mnt") == own) return false;
    any = true;
  }
  return any;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 4, 1, 3, 2 gives 2.5. No values give NaN, which the tables print as such.
double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // Nearest rank, counted from 1: for 50 samples and 0.95, the product 47.5 rounds up to 48, which
  // is index 47. The clamp keeps a fraction of 0 from yielding rank 0 and an index below the
  // start.
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Sorts a report by its "bench" field. Kinds not listed here are ignored, and absent fields take
// the defaults given to value().
void take_report(const Json& report, Results& results, Clock::duration since_start) {
  const std::string kind = report.value("bench", std::string());
  if (kind == "shown") {
    // Only the first such report counts; the idle sample is timed from the same one.
    if (!results.shown_ms) {
      results.shown_ms = std::chrono::duration<double, std::milli>(since_start).count();
    }
  } else if (kind == "round_trip") {
    // Samples of several reports are appended to one list, so the median covers them all.
    for (const auto& v : report.value("ms", Json::array())) results.round_trip_ms.push_back(v);
    results.round_trip_group = report.value("group", 1);
  } else if (kind == "throughput") {
    Throughput t;
    t.path = report.value("path", std::string());
    t.size = report.value("size", std::uint64_t{0});
    for (const auto& v : report.value("seconds", Json::array())) t.seconds.push_back(v);
    for (const auto& v : report.value("shell", Json::array())) t.shell_seconds.push_back(v);
    // A report that does not state this counts as not intact, although the member itself starts as
    // true.
    t.intact = report.value("intact", false);
    t.load = load_average();
    results.throughputs.push_back(std::move(t));
  } else if (kind == "error") {
    results.errors.push_back(report.value("what", std::string()) + ": " +
                             report.value("detail", std::string()));
  } else if (kind == "mark") {
    // A mark at epoch 1000350.5 ms after a spawn at 1000000 ms is stored as 350.5.
    results.marks.emplace_back(report.value("name", std::string()),
                               report.value("epoch_ms", 0.0) - results.spawn_epoch_ms);
  } else if (kind == "collected") {
    results.collect_now = true;
  } else if (kind == "done") {
    results.done = true;
  }
}

std::string size_text(std::uint64_t size) {
  // Whole MiB only, since the division drops the remainder.
  return std::to_string(size / (1024 * 1024)) + " MiB";
}

void print_table(const Results& r) {
  std::printf("\nbench/ipc: the page bridge under Xvfb (medians; MiB/s = size / median time)\n\n");
  std::printf("%-34s %8s %5s %11s %9s %10s %12s  %s\n", "measure", "size", "runs", "median",
              "MiB/s", "best MiB/s", "shell part", "load average");
  std::printf("%s\n", std::string(95, '-').c_str());
  if (!r.round_trip_ms.empty()) {
    std::printf("%-34s %8s %5zu %8.3f ms   p95 %.3f ms (each sample: mean of %d calls)\n",
                "small JSON round trip (gui_echo)", "-", r.round_trip_ms.size(),
                median(r.round_trip_ms), percentile(r.round_trip_ms, 0.95), r.round_trip_group);
  }
  for (const auto& t : r.throughputs) {
    // Without samples there is no median, and min_element would give an end iterator that must not
    // be dereferenced.
    if (t.seconds.empty()) continue;
    const double mib = static_cast<double>(t.size) / kMiB;
    const double med = median(t.seconds);
    // The best rate comes from the shortest time: 64 MiB in 0.04 s is 1600 MiB/s.
    const double best = *std::min_element(t.seconds.begin(), t.seconds.end());
    std::string shell = "-";
    if (!t.shell_seconds.empty()) {
      char text[32];
      std::snprintf(text, sizeof text, "%.3f s", median(t.shell_seconds));
      shell = text;
    }
    std::printf("%-34s %8s %5zu %9.3f s %9.1f %10.1f %12s  %s%s\n", t.path.c_str(),
                size_text(t.size).c_str(), t.seconds.size(), med, mib / med, mib / best,
                shell.c_str(), t.load.c_str(), t.intact ? "" : "  NOT INTACT");
  }
  if (r.shown_ms) {
    std::printf("%-34s %8s %5d %8.1f ms\n", "process start to shown (app_ready)", "-", 1,
                *r.shown_ms);
  }
  if (!r.marks.empty()) {
    auto marks = r.marks;
    // The web and network processes' starts, from the kernel's record (10 ms steps).
    const long ticks = sysconf(_SC_CLK_TCK);
    // sysconf returns -1 on failure, which must not become the divisor below.
    if (!r.idle.empty() && ticks > 0) {
      for (const auto& p : r.idle) {
        if (p.pid == r.idle.front().pid) continue;
        // Counted from the root process's own start. At 100 ticks a second, 5025 against 5000 is
        // 250 ms.
        const double ms = 1000.0 * static_cast<double>(p.started - r.idle.front().started) /
                          static_cast<double>(ticks);
        marks.emplace_back(p.name + " started", ms);
      }
    }
    // Process starts were appended behind the page's marks, so the two must be merged by time.
    // Equal times keep their order.
    std::stable_sort(marks.begin(), marks.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    std::printf("\n%-34s %12s %12s\n", "start-up (ms after the spawn)", "at", "step");
    std::printf("%s\n", std::string(95, '-').c_str());
    double last = 0;
    for (const auto& [name, at] : marks) {
      std::printf("%-34s %9.1f ms %9.1f ms\n", name.c_str(), at, at - last);
      last = at;
    }
  }
  std::printf("\n%-34s %8s %12s %12s %14s %14s\n", "memory", "pid", "idle PSS", "idle RSS",
              "after run RSS", "after GC PSS");
  std::printf("%s\n", std::string(95, '-').c_str());
  // The later samples are matched to the idle rows by pid. A process that has since ended shows a
  // dash, and one that appeared later gets no row.
  auto find = [](const std::vector<ProcessMemory>& list, int pid) -> const ProcessMemory* {
    for (const auto& m : list) {
      if (m.pid == pid) return &m;
    }
    return nullptr;
  };
  for (const auto& idle : r.idle) {
    const auto* after = find(r.after, idle.pid);
    const auto* collected = find(r.collected, idle.pid);
    char after_text[32] = "-";
    char collected_text[32] = "-";
    if (after) std::snprintf(after_text, sizeof after_text, "%.1f MiB", after->rss_mib);
    if (collected)
      std::snprintf(collected_text, sizeof collected_text, "%.1f MiB", collected->pss_mib);
    const std::string name =
        idle.pid == r.idle.front().pid ? "UI process (" + idle.name + ")" : idle.name;
    std::printf("%-34s %8d %8.1f MiB %8.1f MiB %14s %14s\n", name.c_str(), idle.pid, idle.pss_mib,
                idle.rss_mib, after_text, collected_text);
  }
  if (!r.idle.empty()) {
    std::printf("%-34s %8s %8.1f MiB\n", "idle PSS, UI + web", "",
                role_total(r.idle, Role::ui) + role_total(r.idle, Role::web));
    if (const double helpers = role_total(r.idle, Role::sandbox); helpers > 0) {
      std::printf("%-34s %8s %8.1f MiB\n", "idle PSS, bwrap + D-Bus proxies", "", helpers);
    }
    std::printf("%-34s %8s %8s\n", "web process sandboxed", "", r.idle_sandboxed ? "yes" : "no");
  }
  for (const auto& e : r.errors) std::printf("error: %s\n", e.c_str());
  std::fflush(stdout);
}

// A temporary HOME with the XDG folders inside, so the program's state starts empty.
fs::path make_home() {
  std::random_device random;
  const fs::path home = fs::temp_directory_path() / ("velmo-bench-ipc-" + std::to_string(random()));
  fs::create_directories(home);
  const std::pair<const char*, const char*> vars[] = {{"HOME", ""},
                                                      {"XDG_DATA_HOME", ".local/share"},
                                                      {"XDG_CONFIG_HOME", ".config"},
                                                      {"XDG_CACHE_HOME", ".cache"},
                                                      {"XDG_STATE_HOME", ".local/state"}};
  // HOME has an empty suffix and uses the path itself, because joining an empty part would add a
  // trailing slash. The variables are set in this process and reach the children by inheritance.
  for (const auto& [name, sub] : vars) ::setenv(name, (*sub ? home / sub : home).c_str(), 1);
  return home;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  // Allows 50 waits of 100 ms, about 5 s, for an orderly end before SIGKILL. Both ways end in
  // waitpid, so no zombie stays behind; a child that has already exited is collected on the first
  // pass.
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

std::string tail_of(const fs::path& path, std::size_t lines) {
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string text;
  // The comparison comes before the subtraction because the sizes are unsigned: 12 lines with 30
  // asked for would wrap around instead of starting at 0.
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
    text += all[i] + "\n";
  }
  return text;
}

// One start of a program on the prepared home: the whole benchmark, the start and the idle memory,
// or the start alone (the floor, which reports nothing else). `sandbox_off` sets WebKit's own
// switch, so that the program is otherwise the same.
struct Run {
  // An empty failure means the run ended as asked. The results may be partly filled even after a
  // failure, and drive() still prints those of the full run.
  Results results;
  std::string failure;
};

// The event that ends a run: the page's last report, the idle memory sample, or the first "shown"
// report.
enum class Until { done, idle_read, shown };

// Spawns the program, then polls its output until the chosen event, a failure or the time-out.
// Each exit after a successful spawn passes through stop(), so no call leaves its child running.
Run run_program(const fs::path& program, const fs::path& err_path, Until until, bool sandbox_off) {
  Run run;
  Results& results = run.results;
  constexpr std::string_view kSandboxSwitch = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=";
  std::vector<std::string> env;
  // An inherited switch is dropped first, so that sandbox_off alone decides and not the shell the
  // benchmark was started from.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(kSandboxSwitch)) env.emplace_back(*e);
  }
  if (sandbox_off) env.push_back(std::string(kSandboxSwitch) + "1");
  std::vector<char*> envp;
  // These pointers refer into the strings of env, which must not change or go away before the
  // spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps the original descriptors out of the child; the copy made as descriptor 1
  // has no such flag and stays open. The parent closes its write end after the spawn, as otherwise
  // the read would not see the end of the output.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.failure = "no pipe";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Truncated at each start, so the tail shown after a failure comes from that run alone.
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const auto start = Clock::now();
  results.spawn_epoch_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Returns an error number instead of setting errno. On failure there is no child to stop, so the
  // code returns early.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    run.failure = "cannot start " + program.string();
    return run;
  }
  const bool start_only = until != Until::done;
  if (!start_only) {
    std::fprintf(stderr, "started %s (pid %d); the run takes one to three minutes\n",
                 program.c_str(), pid);
  }

  // Holds the unfinished last line between reads, since a read can end in the middle of a report.
  std::string pending;
  std::optional<Clock::time_point> idle_at;
  // A "done" report ends the loop in every mode, so a start-only run can end without a failure and
  // still lack its idle sample.
  while (!results.done && !(until == Until::idle_read && !results.idle.empty()) &&
         !(until == Until::shown && results.shown_ms)) {
    pollfd fd{out[0], POLLIN, 0};
    // Wakes after at most 100 ms without output, so the idle sample and the time-out below are
    // checked even while the page is silent.
    const int ready = ::poll(&fd, 1, 100);
    const auto now = Clock::now();
    if (ready > 0) {
      char chunk[65536];
      const ssize_t n = ::read(out[0], chunk, sizeof chunk);
      // Zero means that the write ends are closed, which here comes before the awaited event and
      // is a failure.
      if (n <= 0) {
        run.failure = "the program ended before the page was done";
        break;
      }
      pending.append(chunk, static_cast<std::size_t>(n));
      // Handles each complete line and leaves the rest. After "GUI {..}\nGUI {" one report is
      // taken and "GUI {" waits for the next read.
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        // Other output of the program is passed over, as are lines that do not parse to a JSON
        // object.
        if (!line.starts_with("GUI ")) continue;
        auto report =
            core::parse_json_strict(std::string_view(line).substr(4), core::DuplicateKeys::refuse);
        if (!report || !report->is_object()) continue;
        take_report(*report, results, now - start);
        // Set once, so later "shown" reports do not move the sample. A page shown at 0.9 s is
        // sampled at about 2.9 s.
        if (results.shown_ms && !idle_at) idle_at = now + kIdleSampleDelay;
        const std::string kind = report->value("bench", std::string());
        if (!start_only && kind != "shown" && kind != "round_trip") {
          std::fprintf(stderr, "  %s\n", line.c_str() + 4);
        }
      }
    }
    if (idle_at && results.idle.empty() && now >= *idle_at) {
      results.idle = tree_memory(pid);
      results.idle_sandboxed = web_sandboxed(results.idle);
    }
    if (results.collect_now) {
      // Cleared before sampling, so a later "collected" report asks for a new sample, which
      // replaces this one.
      results.collect_now = false;
      results.collected = tree_memory(pid);
    }
    if (now - start > kHardTimeout) {
      run.failure = "the page was not done within the time-out";
      break;
    }
  }
  // Must come before stop(), since /proc has no figures for processes that have gone.
  if (results.done) results.after = tree_memory(pid);
  ::close(out[0]);
  stop(pid);
  if (!run.failure.empty()) {
    run.failure += "\nlast lines of the program's standard error:\n" + tail_of(err_path, 30);
  }
  return run;
}

// The start and the idle memory of one start-only run.
struct StartFigures {
  double shown_ms = 0;
  double pss[4] = {};       // by Role
  double private_[4] = {};  // by Role
  bool sandboxed = false;
};

// Fastest and slowest: on a loaded machine the spread says how much of a difference is noise.
std::string spread(const std::vector<double>& values) {
  // 812, 790 and 901 give "790-901 ms". The early return keeps the iterators of an empty list from
  // being dereferenced.
  if (values.empty()) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%.0f-%.0f ms", *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()));
  return text;
}

std::vector<double> shown_of(const std::vector<StartFigures>& runs) {
  std::vector<double> values;
  for (const auto& r : runs) values.push_back(r.shown_ms);
  return values;
}

void print_sandbox_table(const std::vector<StartFigures>& off, const std::vector<StartFigures>& on,
                         const std::vector<double>& floor, const std::string& load_before,
                         const std::string& load_after) {
  auto med = [](const std::vector<StartFigures>& runs, auto value) {
    std::vector<double> values;
    for (const auto& r : runs) values.push_back(value(r));
    return median(values);
  };
  std::printf(
      "\nstart and idle memory, WebKit's sandbox off and on, and the floor (%zu, %zu and %zu "
      "starts, alternating; medians)\n\n",
      off.size(), on.size(), floor.size());
  std::printf("%-34s %14s %14s %12s\n", "measure", "sandbox off", "sandbox on", "on - off");
  std::printf("%s\n", std::string(95, '-').c_str());
  const double shown_off = median(shown_of(off));
  const double shown_on = median(shown_of(on));
  std::printf("%-34s %11.0f ms %11.0f ms %+9.0f ms\n", "spawn to shown (app_ready, visible)",
              shown_off, shown_on, shown_on - shown_off);
  std::printf("%-34s %14s %14s\n", "  fastest-slowest start", spread(shown_of(off)).c_str(),
              spread(shown_of(on)).c_str());
  std::printf("%-34s %14s %11.0f ms %12s\n", "floor: spawn to shown (visible)", "", median(floor),
              spread(floor).c_str());
  // The combined row leaves out the network process, which has a row of its own.
  const std::pair<const char*, std::vector<Role>> rows[] = {
      {"UI process", {Role::ui}},
      {"web process", {Role::web}},
      {"network process", {Role::network}},
      {"bwrap + D-Bus proxies", {Role::sandbox}},
      {"UI + web + helpers", {Role::ui, Role::web, Role::sandbox}},
  };
  using Measure = double(StartFigures::*)[4];
  const std::pair<const char*, Measure> measures[] = {{"idle PSS", &StartFigures::pss},
                                                      {"idle private", &StartFigures::private_}};
  for (const auto& [measure_name, measure] : measures) {
    for (const auto& [name, roles] : rows) {
      // Roles are added within each start before the median is taken. For UI and web of 100+50,
      // 120+40 and 90+80 the sums are 150, 160 and 170, so the row shows 160, while adding the
      // separate medians would give 150.
      auto sum = [&roles, measure](const StartFigures& r) {
        double total = 0;
        for (const Role role : roles) total += (r.*measure)[static_cast<int>(role)];
        return total;
      };
      const double a = med(off, sum);
      const double b = med(on, sum);
      const std::string label = std::string(measure_name) + ", " + name;
      std::printf("%-34s %10.1f MiB %10.1f MiB %+8.1f MiB\n", label.c_str(), a, b, b - a);
    }
  }
  auto count = [](const std::vector<StartFigures>& runs) {
    return std::to_string(std::count_if(runs.begin(), runs.end(),
                                        [](const StartFigures& r) { return r.sandboxed; })) +
           " of " + std::to_string(runs.size());
  };
  std::printf("%-34s %14s %14s\n", "web process in its own mount ns", count(off).c_str(),
              count(on).c_str());
  std::printf("load average (1, 5, 15 min): %s before the runs, %s after\n", load_before.c_str(),
              load_after.c_str());
  std::fflush(stdout);
}

// Starts each way, alternating, so that a change in the machine's load touches both alike.
constexpr int kStartsEachWay = 8;

// Returns the first report with this label, size in bytes and at least one sample; nullptr makes
// print_summary skip the row.
const Throughput* find_throughput(const Results& r, std::string_view path, std::uint64_t size) {
  for (const auto& t : r.throughputs) {
    if (t.path == path && t.size == size && !t.seconds.empty()) return &t;
  }
  return nullptr;
}

// The figures the two goals are read from, each beside the load average it was taken at.
void print_summary(const Results& r, const std::vector<StartFigures>& on,
                   const std::vector<double>& floor, const std::string& load_starts,
                   const std::string& load_after) {
  std::printf("\nsummary (load average 1, 5, 15 min beside each figure)\n\n");
  std::printf("%-40s %10s %10s %8s  %s\n", "raw answer (shell to page) vs raw body", "answer",
              "body", "ratio", "load average (answer; body)");
  std::printf("%s\n", std::string(95, '-').c_str());
  // The shifts give bytes, 64 MiB being 67108864, and must equal the sizes the page reports.
  for (const std::uint64_t size : {64ull << 20, 512ull << 20}) {
    const Throughput* body = find_throughput(r, "raw body, bridge (page to shell)", size);
    // Written into the memfd once, or made on the heap and then copied into one.
    const std::pair<const char*, const char*> answers[] = {
        {"raw answer, bridge, written once", "written once"},
        {"raw answer, bridge", "from the heap"}};
    for (const auto& [path, how] : answers) {
      const Throughput* answer = find_throughput(r, path, size);
      if (!answer || !body) continue;
      const double mib = static_cast<double>(size) / kMiB;
      const double answer_rate = mib / median(answer->seconds);
      const double body_rate = mib / median(body->seconds);
      const std::string label = size_text(size) + ", answer " + how;
      // A ratio above 1 means the answer is faster: 64 MiB in 0.04 s against 0.05 s is 1600 to
      // 1280 MiB/s, or 1.25.
      std::printf("%-40s %5.0f MiB/s %5.0f MiB/s %8.2f  %s; %s\n", label.c_str(), answer_rate,
                  body_rate, answer_rate / body_rate, answer->load.c_str(), body->load.c_str());
    }
  }
  // The starts with the sandbox on are compared, because the floor also runs without the switch.
  const double program = median(shown_of(on));
  const double least = median(floor);
  std::printf("%-40s %7.0f ms %7.0f ms %8.2f  %s before, %s after\n",
              "spawn to shown, program vs floor", program, least, program / least,
              load_starts.c_str(), load_after.c_str());
  std::fflush(stdout);
}

}  // namespace

int drive() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "cannot find this program: %s\n", ec.message().c_str());
    return 1;
  }
  const std::string load_before = load_average();
  const fs::path home = make_home();
  const fs::path err_path = home / "stderr.txt";
  // A 64 MiB proxy in the media cache, in the bridge's pattern, for the range fetches.
  {
    const fs::path proxy =
        home / ".cache/ai.tarnex.velmo/editor-media/proxy" / (std::string(64, 'e') + ".mp4");
    fs::create_directories(proxy.parent_path());
    const host::Bytes bytes = patterned(64ull << 20);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any child can read it.
    std::ofstream(proxy, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv(kRoleVariable, "shell", 1);

  // The home, the proxy file and the variables above must be in place by now, as the child gets
  // the environment copied at this call.
  Run full = run_program(program, err_path, Until::done, false);
  print_table(full.results);
  bool ok = full.failure.empty() && full.results.errors.empty();
  if (!full.failure.empty()) std::printf("failure: %s", full.failure.c_str());

  // The floor program has to lie in the same folder as this executable.
  const fs::path floor_program = program.parent_path() / "velmo-bench-floor";
  std::fprintf(stderr,
               "then %d starts each with WebKit's sandbox off, with it on, and of the floor\n",
               kStartsEachWay);
  const std::string load_starts = load_average();
  std::vector<StartFigures> figures[2];  // off, on
  std::vector<double> floor;
  for (int i = 0; i < kStartsEachWay; ++i) {
    for (const bool sandbox : {false, true}) {
      Run start = run_program(program, err_path, Until::idle_read, !sandbox);
      // An empty failure text is not enough, since a run can also end on "done" before both
      // figures were taken.
      if (!start.failure.empty() || !start.results.shown_ms || start.results.idle.empty()) {
        std::printf("failure of a start with the sandbox %s: %s\n", sandbox ? "on" : "off",
                    start.failure.c_str());
        ok = false;
        // Only this start is dropped, so the groups may differ in size; the table prints the count
        // of each.
        continue;
      }
      StartFigures f;
      f.shown_ms = *start.results.shown_ms;
      for (const Role role : {Role::ui, Role::web, Role::network, Role::sandbox}) {
        f.pss[static_cast<int>(role)] = role_total(start.results.idle, role);
        f.private_[static_cast<int>(role)] =
            role_total(start.results.idle, role, &ProcessMemory::private_mib);
      }
      f.sandboxed = start.results.idle_sandboxed;
      // The bool is the index: false selects the starts with the sandbox off, true those with it
      // on.
      figures[sandbox].push_back(f);
    }
    Run least = run_program(floor_program, err_path, Until::shown, false);
    if (!least.failure.empty() || !least.results.shown_ms) {
      std::printf("failure of a start of the floor: %s\n", least.failure.c_str());
      ok = false;
      continue;
    }
    floor.push_back(*least.results.shown_ms);
  }
  const std::string load_after = load_average();
  print_sandbox_table(figures[0], figures[1], floor, load_starts, load_after);
  print_summary(full.results, figures[1], floor, load_starts, load_after);
  std::printf("load average when the benchmark started: %s\n", load_before.c_str());
  // With the error code this does not throw, and leftovers do not change the exit code. Any error
  // text needed from the folder was copied into the failure messages before.
  fs::remove_all(home, ec);
  return ok ? 0 : 1;
}

}  // namespace velmo::bench
