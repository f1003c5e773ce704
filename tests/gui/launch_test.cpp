// Starts as a launcher or a user may make them: with the standard streams closed, and as root
// with another user's HOME (`sudo -E`) or base folders (`su`). Nothing of the program lands in its
// own files, and a root start leaves the user's home as it was, so that the user's next start runs.
// Run under `xvfb-run -a dbus-run-session --` with NO_AT_BRIDGE=1.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/process.h"
#include "program_run.h"
#include "sandbox_check.h"
#include "scenario.h"

namespace velmo::gui {
namespace {

namespace fs = std::filesystem;

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
  }
};

// Every name beneath `folder`, and the folder itself, with its type and mode, owner, size and
// time of change; links are not followed.
std::vector<std::string> tree_listing(const fs::path& folder) {
  std::vector<std::string> listing;
  const auto add = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      listing.push_back(path.string() + " gone");
      return;
    }
    listing.push_back(path.lexically_relative(folder).string() + " mode " +
                      std::to_string(st.st_mode) + " owner " + std::to_string(st.st_uid) + ":" +
                      std::to_string(st.st_gid) + " size " + std::to_string(st.st_size) +
                      " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                      std::to_string(st.st_mtim.tv_nsec));
  };
  add(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) add(entry.path());
  std::sort(listing.begin(), listing.end());
  return listing;
}

// Root makes nothing in the user's home (no folder, desktop entry, instance lock, media cache or
// default-handler list of root's that would shut the user out), whether the user's home is root's
// HOME (`sudo -E`) or only holds the base folders (`su` without `-` where the session sets them):
// it ends at once with one line that says whose start it is, and the user's own start afterwards
// shows the window, sandboxed, and gets its media requests answered.
TEST_F(Launch, RootWithAnotherUsersFoldersEndsAtOnceAndLeavesThemForTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a start as root needs the tests to run as root";
  const testing::TempDir roots_home("velmo-root-home");
  const struct {
    const char* name;
    // Given the user's home, what root's start sets over the home's variables, and its line.
    std::function<Overrides(const fs::path&)> set;
    std::function<std::string(const fs::path&)> line;
  } cases[] = {
      {"the user's HOME", [](const fs::path&) { return Overrides{}; },
       [](const fs::path& home) { return "HOME (" + home.string() + ") belongs to nobody"; }},
      {"the user's base folders, root's own HOME",
       [&](const fs::path&) {
         return Overrides{{"HOME", roots_home.path().string()}};
       },
       [](const fs::path& home) {
         return "XDG_CONFIG_HOME (" + (home / ".config").string() + ") belongs to nobody";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunHome run;
    const fs::path& home = run.home.path();
    // A home as useradd leaves it, and the desktop's list of default applications.
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config/mimeapps.list") << "[Default Applications]\n";
    std::ofstream(home / ".profile") << "# ~/.profile\n";
    ASSERT_EQ(seed_media_cache(home), "");
    constexpr uid_t kUser = 65534;
    ASSERT_EQ(::lchown(home.c_str(), kUser, kUser), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
    }
    const std::vector<std::string> before = tree_listing(home);
    {
      ProgramRun root(program_options(run.environment(c.set(home))));
      // What a start that went on leaves in the home is seen below: it is ended here.
      const auto ended = root.ended_or_shown();
      EXPECT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 101)
          << "the program did not exit 101 at once: "
          << (ended ? "wait status " + std::to_string(*ended) : std::string("it went on"))
          << root.logs();
      EXPECT_EQ(root.err,
                "velmo: " + c.line(home) + ": start the program as that user, not as root\n")
          << root.logs();
    }
    EXPECT_EQ(tree_listing(home), before);

    // Whatever root left stays root's for the user's start.
    std::vector<fs::path> roots;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == 0) roots.push_back(entry.path());
    }
    auto as_user = unprivileged(run, program_options(run.environment({}, "desktop media")), roots);
    ASSERT_TRUE(as_user) << as_user.error();
    ProgramRun user(*as_user);
    ASSERT_TRUE(user.shown()) << "the user's start showed no window" << user.logs();
    const auto sandboxed = check_web_process_sandbox(user.child.pid(), home, true);
    EXPECT_TRUE(sandboxed) << sandboxed.error() << user.logs();
    ASSERT_TRUE(user.reported("media answer")) << user.logs();
    EXPECT_NE(user.out.find(R"(\"status\":404)"), std::string::npos)
        << "the media cache did not answer" << user.logs();
    for (const char* line :
         {"velmo: the web process runs without its sandbox", "velmo: the sandbox cannot contain"}) {
      EXPECT_EQ(user.err.find(line), std::string::npos) << user.err;
    }
  }
}

// A launcher that closes the standard streams: the next file opened would take their place, the
// instance's lock first, and the program's output would land in it. The page runs, then asks the
// program to end.
TEST_F(Launch, WithTheStandardStreamsClosedNothingIsWrittenIntoTheLock) {
  RunHome run;
  core::SpawnOptions options = program_options(run.environment({}, "desktop exit"));
  options.in = options.out = options.err = core::Stdio::closed;
  ProgramRun program(options);
  const auto ended = program.ended_or_shown();
  ASSERT_TRUE(ended) << "the program did not end when its page asked";
  ASSERT_TRUE(WIFEXITED(*ended)) << "ended by signal " << WTERMSIG(*ended);
  EXPECT_EQ(WEXITSTATUS(*ended), 0);
  const fs::path lock = run.own_instance() / "instance.lock";
  ASSERT_TRUE(fs::is_regular_file(lock));
  EXPECT_EQ(read_text(lock), "");
}

}  // namespace
}  // namespace velmo::gui
