/*
 * Fills a home with files a web process must see and files it must not, then checks through /proc
 * what each web process under the program can reach. Both kinds of file have to be in place before
 * the check: a missing media file counts as a fault, while private files never planted would make
 * their part pass without proving anything. The paths are shared through cached_proxy and
 * kPrivateFiles, so that the two sides cannot drift apart.
 */
#include "sandbox_check.h"

#include <fstream>
#include <system_error>

#include "core/process_tree.h"
#include "ffmpeg_run.h"

namespace velmo::gui {

namespace fs = std::filesystem;

fs::path cached_proxy(const fs::path& home) {
  std::string key;
  for (int i = 0; i < 32; ++i) key += "b7";
  return home / ".cache/ai.tarnex.velmo/editor-media/proxy" / (key + ".mp4");
}

std::string seed_media_cache(const fs::path& home) {
  const fs::path root = home / ".cache/ai.tarnex.velmo/editor-media";
  const std::string key(32 * 2, 'a');
  fs::create_directories(root / "analysis");
  fs::create_directories(root / "proxy");
  if (!testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180", "-frames:v", "1",
                            (root / "analysis" / (key + ".jpg")).string()})) {
    return "ffmpeg could not make the sprite sheet";
  }
  // Six seconds at 25 frames a second make 150 frames, with a keyframe at least every 25, so once
  // a second; faststart puts the index ahead of the media data.
  if (!testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25", "-t", "6", "-c:v",
                            "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-movflags", "+faststart",
                            cached_proxy(home).string()})) {
    return "ffmpeg could not make the proxy";
  }
  return "";
}

namespace {

// Relative to the home. The third lies right beside editor-media, so it would show up if the whole
// cache folder were bound instead of the media cache.
const char* const kPrivateFiles[] = {
    "private.txt",
    ".cache/private.txt",
    ".cache/ai.tarnex.velmo/private.txt",
    ".local/share/ai.tarnex.velmo/private.txt",
};

// Empty when the link cannot be read, for instance because the process has ended; the sandbox
// check relies on that instead of an exception.
std::string proc_link(pid_t pid, const char* name) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/" + name, ec).string();
}

// The "CapEff" line's value in the process's status, or empty.
std::string effective_capabilities(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("CapEff:")) return line.substr(line.find_first_not_of(" \t", 7));
  }
  return "";
}

}  // namespace

std::string plant_private_files(const fs::path& home) {
  for (const char* name : kPrivateFiles) {
    fs::create_directories((home / name).parent_path());
    if (!(std::ofstream(home / name) << "private")) return std::string("cannot write ") + name;
  }
  return "";
}

std::vector<pid_t> web_processes_under(pid_t program) {
  std::vector<pid_t> found;
  for (const pid_t pid : core::descendant_processes(program)) {
    if (fs::path(proc_link(pid, "exe")).filename() == "WebKitWebProcess") found.push_back(pid);
  }
  return found;
}

std::expected<int, std::string> check_web_process_sandbox(pid_t program, const fs::path& home,
                                                          bool unprivileged) {
  const fs::path binary_dir(VELMO_BINARY_DIR);
  const fs::path readable[] = {binary_dir / "velmo-bridge/libvelmo-bridge.so",
                               binary_dir / "velmo-gst/libgstvelmomedia.so", cached_proxy(home)};
  const std::string own_mounts = proc_link(program, "ns/mnt");
  const std::string own_users = proc_link(program, "ns/user");
  int checked = 0;
  for (const pid_t pid : web_processes_under(program)) {
    const fs::path root = "/proc/" + std::to_string(pid) + "/root";
    std::string fault;
    if (proc_link(pid, "ns/mnt") == own_mounts) {
      fault = "shares the program's mount namespace " + own_mounts;
    }
    for (const auto& path : readable) {
      // relative_path drops the leading slash: joining "/proc/42/root" with "/home/x" would give
      // just "/home/x", and the test would look at its own file system instead of the web
      // process's.
      if (fault.empty() && !fs::exists(root / path.relative_path()))
        fault = "cannot see " + path.string();
    }
    for (const char* name : kPrivateFiles) {
      if (fault.empty() && fs::exists(root / (home / name).relative_path()))
        fault = "sees " + (home / name).string();
    }
    // Sixteen zeros are an empty capability mask. An unreadable status gives an empty string and
    // counts as a fault too, unless the process turns out to have ended.
    if (unprivileged && fault.empty()) {
      if (proc_link(pid, "ns/user") == own_users) {
        fault = "shares the program's user namespace " + own_users;
      } else if (const std::string caps = effective_capabilities(pid); caps != "0000000000000000") {
        fault = "has the effective capabilities " + caps;
      }
    }
    // A process that ended meanwhile proves nothing either way.
    if (proc_link(pid, "exe").empty()) continue;
    if (!fault.empty()) return std::unexpected("web process " + std::to_string(pid) + " " + fault);
    ++checked;
  }
  // Without this, a run in which no web process was found, or each had ended, would pass
  // unchecked.
  if (checked == 0) return std::unexpected(std::string("no web process found under the program"));
  return checked;
}

}  // namespace velmo::gui
