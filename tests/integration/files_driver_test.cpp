// Local files through the ipc driver, as the page sees them, with real files in a temporary home.

#include <openssl/evp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "driver_process.h"
#include "driver_script.h"
#include "hosted_app.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace driver_script;

// Runs the ipc driver as a process of its own, feeds it scripted JSON lines, and checks its
// answers, the host calls it recorded and the files it leaves on disk. Each test gets a fresh
// temporary home, with the driver's own folder and the user's work folder side by side in it. A
// script known in advance goes through the fixture's run. Where the disk or the process must
// change between two calls, a BackgroundDriver is fed in steps, and the test waits for an answer
// before it touches anything. The path store is seeded and compared as exact text, so order and
// spacing count.
std::string stored(std::initializer_list<fs::path> roots,
                   std::initializer_list<fs::path> written = {}) {
  Json r = Json::array(), w = Json::array();
  for (const auto& p : roots) r.push_back(p.string());
  for (const auto& p : written) w.push_back(p.string());
  return R"({"version":1,"roots":)" + r.dump() + R"(,"written":)" + w.dump() + "}";
}

class FilesDriver : public ::testing::Test {
 protected:
  // Starts a new driver on the same home each time, so a second run sees only what the first one
  // left on disk. The checks are EXPECTs: a bad exit is reported with its standard error and the
  // test still goes on to its own checks.
  testing::DriverRun run(const std::vector<Json>& input) {
    auto r = testing::run_driver(input, driver_home);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return r;
  }

  // Declared first because the paths below are built from it, in declaration order.
  testing::TempHome home;
  fs::path driver_home = home.path() / "driver";
  // Symlinks in the temporary folder's own path are resolved here, since the tests compare paths
  // as text.
  fs::path work = fs::weakly_canonical(home.path()) / "work";
  fs::path store = driver_home / ".local/share/ai.tarnex.velmo/native-paths.json";
};

TEST_F(FilesDriver, PickedMediaIsReadableAndNothingElseIs) {
  const fs::path a = write_file(work / "a.png", "PNG bytes");
  const fs::path empty = write_file(work / "empty.png", "");
  const fs::path doomed = write_file(work / "doomed.png", "d");
  const fs::path swapped = write_file(work / "swapped.png", "s");
  const fs::path secret = write_file(work / "secret.txt", "not picked");

  const auto read = [](const std::string& id, const fs::path& path, std::uint64_t max) {
    return call(id, "read_local_media", {{"path", path.string()}, {"maxBytes", max}});
  };
  // The dialog's answer is queued ahead of the call that opens the dialog.
  BackgroundDriver driver(
      {dialog(Json::array({a.string(), empty.string(), doomed.string(), swapped.string()})),
       call("pick", "pick_local_media", {{"multiple", true}})},
      driver_home);
  // The pick must have answered before the files change. Otherwise the removals could overtake it,
  // and the test would no longer be about files picked first and changed later.
  ASSERT_TRUE(driver.wait_for_answer("pick")) << "no answer to the pick";
  fs::remove(doomed);
  fs::remove(swapped);
  // The picked path still exists by name but now leads to a file nobody picked, so a check of the
  // path's text alone would let it through.
  fs::create_symlink(secret, swapped);
  driver.send({read("a", a, 100), read("a-cap", a, 9), read("a-zero", a, 0),
               read("empty-zero", empty, 0), read("other", secret, 100),
               read("relative", "work/a.png", 100), read("deleted", doomed, 100),
               read("swapped", swapped, 100)});
  const auto r = driver.finish();
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;

  EXPECT_EQ(r.answer("pick")["ok"],
            Json::array({a.string(), empty.string(), doomed.string(), swapped.string()}));
  EXPECT_EQ(r.answer("a")["ok_b64"], b64_of("PNG bytes"));
  // The limit is inclusive: the text is 9 bytes long and maxBytes is 9. With a limit of 0 the same
  // file is too large, while the empty file still fits.
  EXPECT_EQ(r.answer("a-cap")["ok_b64"], b64_of("PNG bytes"));
  EXPECT_EQ(r.answer("a-zero")["err"], error_record("too_large", "larger than 0 bytes"));
  EXPECT_EQ(r.answer("empty-zero")["ok_b64"], "");
  // One answer serves for never picked, relative, deleted and swapped, so the page cannot tell
  // from it whether a file exists.
  const Json refused = error_record("not_registered", "that file was not chosen in this session");
  for (const char* id : {"other", "relative", "deleted", "swapped"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(r.answer(id)["err"], refused);
  }
}

TEST_F(FilesDriver, PickedFoldersPersistAndARestartReadsThemBack) {
  const fs::path a = work / "a", b = work / "b", c = work / "c";
  write_file(a / "x.png", "x");
  write_file(b / "y.png", "y");
  write_file(c / "z.png", "z");
  // Left by an earlier run: a neighbouring duplicate and a folder that is gone.
  write_file(store, stored({a, a, b, work / "gone"}));

  // The seeded list counts as a, b once the duplicate and the missing folder are dropped. Picking
  // c puts it in front, and picking a moves it from its old place to the front, which gives a, c,
  // b.
  auto first = run({dialog(c.string() + "/"), call("c", "pick_directory"), await("c"),
                    call("open-b", "open_path", {{"path", (b / "y.png").string()}}),
                    dialog(a.string()), call("a", "pick_directory"), await("a")});
  // The page gets the dialog's text back with its trailing slash, while the store below holds the
  // folder without it.
  EXPECT_EQ(first.answer("c")["ok"], c.string() + "/");
  EXPECT_EQ(first.answer("open-b")["ok"], nullptr);
  EXPECT_EQ(read_file(store), stored({a, c, b}));

  // With c gone, the stored a, c, b counts as a, b, and picking b again gives b, a.
  fs::remove_all(c);
  auto second = run({call("open-b", "open_path", {{"path", (b / "y.png").string()}}),
                     dialog(b.string()), call("b", "pick_directory")});
  EXPECT_EQ(second.answer("open-b")["ok"], nullptr);
  EXPECT_EQ(read_file(store), stored({b, a}));

  // Each text names folder a but breaks the format: a repeated key, a version other than 1, an
  // array in place of the object. A lenient reader would take a from it and let the open below
  // succeed.
  for (const std::string& bad :
       {R"({"version":1,"roots":[")" + a.string() + R"("],"roots":[],"written":[]})",
        R"({"version":256,"roots":[")" + a.string() + R"("],"written":[]})",
        R"([1,[")" + a.string() + R"("]])"}) {
    SCOPED_TRACE(bad);
    write_file(store, bad);
    auto r = run({call("open-a", "open_path", {{"path", (a / "x.png").string()}})});
    EXPECT_EQ(r.answer("open-a")["err"],
              error_record("outside_roots", "that path is outside the allowed folders"));
    // The refused store is left byte for byte as it was, not replaced by an empty one.
    EXPECT_EQ(read_file(store), bad);
  }
}

// Records what happens to names in one folder. It has to be built before the driver runs, because
// inotify queues only what happens after the watch is added.
struct Watch {
  explicit Watch(const fs::path& folder) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO);
  }
  ~Watch() { ::close(fd); }
  // "create .x", "from .x", "to x", in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    // The buffer is read as inotify_event records, so it needs their alignment.
    alignas(inotify_event) char buffer[8192];
    // The descriptor does not block, so read returns -1 once the queue is empty and the loop ends.
    // Reading also consumes: a second call returns only newer events.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        const char* kind = e->mask & IN_CREATE       ? "create "
                           : e->mask & IN_MOVED_FROM ? "from "
                                                     : "to ";
        out.push_back(kind + std::string(e->name));
        // Records vary in length: len covers the name with its padding of null bytes, so the step
        // must use it and not the length of the name.
        at += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }
  int fd;
};

TEST_F(FilesDriver, SavedBytesArriveByRenameAndOpenOutsideEveryRoot) {
  fs::create_directories(work);
  // Written before the watch exists, so its creation does not show up among the events.
  const fs::path other = write_file(work / "other.png", "o");
  Watch watch(work);
  // An await after each save keeps the two saves apart, so their events do not mix and the opens
  // come after the files exist.
  auto r = run(
      {dialog((work / "out.png").string()),
       raw_call("png", "save_bytes", "hello", {{"x-velmo-file-name", "out.png"}}), await("png"),
       dialog((work / "tool.exe").string()), raw_call("exe", "save_bytes", "MZ"), await("exe"),
       call("open", "open_path", {{"path", (work / "out.png").string()}}),
       call("exe-open", "open_path", {{"path", (work / "tool.exe").string()}}),
       call("exe-reveal", "open_path", {{"path", (work / "tool.exe").string()}, {"reveal", true}}),
       call("outside", "open_path", {{"path", other.string()}})});
  EXPECT_EQ(r.answer("png")["ok"], (work / "out.png").string());
  EXPECT_EQ(read_file(work / "out.png"), "hello");
  EXPECT_EQ(r.answer("exe")["ok"], (work / "tool.exe").string());
  // The latest save comes first. Saving adds the file alone and no root, which is why other.png in
  // the same folder is refused below.
  EXPECT_EQ(read_file(store), stored({}, {work / "tool.exe", work / "out.png"}));

  const auto events = watch.events();
  // Three events for each of the two saves: the temporary file is created, then renamed away from
  // its name and onto the target.
  ASSERT_EQ(events.size(), 6u);
  const std::regex temp(R"(create (\.out\.png\.[0-9a-f]{32}\.velmo-part))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(events[0], m, temp)) << events[0];
  // The file renamed is the very one created; a direct write would have shown "create out.png"
  // instead.
  EXPECT_EQ(events[1], "from " + m[1].str());
  EXPECT_EQ(events[2], "to out.png");
  EXPECT_EQ(events[5], "to tool.exe");

  EXPECT_EQ(r.answer("open")["ok"], nullptr);
  // Having been saved by the driver does not lift the type check: tool.exe may be shown in its
  // folder but not opened.
  EXPECT_EQ(r.answer("exe-open")["err"],
            error_record("type_refused", "Velmo opens only media and documents"));
  EXPECT_EQ(r.answer("exe-reveal")["ok"], nullptr);
  EXPECT_EQ(r.answer("outside")["err"],
            error_record("outside_roots", "that path is outside the allowed folders"));
  const auto opener = r.host_calls("opener");
  // Four calls were made, but the two refused ones never reach the host's opener.
  ASSERT_EQ(opener.size(), 2u);
  EXPECT_EQ(opener[0]["call"], "open_path");
  EXPECT_EQ(opener[0]["args"][0], (work / "out.png").string());
  EXPECT_EQ(opener[1]["call"], "reveal_path");
}

TEST_F(FilesDriver, ExportsSaveInBothFormsAndAFailedWriteKeepsTheOldFile) {
  fs::create_directories(work);
  // The same command takes a raw body with the name in a header, or JSON with the bytes as
  // numbers: 106, 115, 111, 110 spell "json". In both forms the file goes where the dialog says,
  // not to the proposed name.
  auto r =
      run({dialog((work / "raw.mp4").string()),
           raw_call("raw", "save_export_file", "raw export", {{"x-velmo-file-name", "clip.mp4"}}),
           await("raw"), dialog((work / "json.mp4").string()),
           call("json", "save_export_file",
                {{"fileName", "exports/clip.mp4"}, {"bytes", {106, 115, 111, 110}}})});
  EXPECT_EQ(r.answer("raw")["ok"], (work / "raw.mp4").string());
  EXPECT_EQ(r.answer("json")["ok"], (work / "json.mp4").string());
  EXPECT_EQ(read_file(work / "raw.mp4"), "raw export");
  EXPECT_EQ(read_file(work / "json.mp4"), "json");
  // Cleared away so that the count at the end can expect film.mp4 alone.
  fs::remove(work / "raw.mp4");
  fs::remove(work / "json.mp4");

  // The driver's writes are limited to 1 MiB once it runs: the 2 MiB export fails half-way.
  const fs::path film = write_file(work / "film.mp4", "the old film");
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);  // inherited: the write fails, no signal
  // The path is refused, but any answer will do: it shows that the driver process is up, so that
  // pid() can find it.
  BackgroundDriver driver({call("mark", "open_path", {{"path", "relative"}})}, driver_home);
  ASSERT_TRUE(driver.wait_for_answer("mark")) << "no answer to the first call";
  const pid_t pid = driver.pid();
  ASSERT_GT(pid, 0);
  // Only the soft limit is lowered, and only for the driver; the test can still write files of any
  // size.
  const rlimit limit{1 << 20, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
  driver.send({dialog(film.string()), raw_call("big", "save_export_file", std::string(2 << 20, 'f'),
                                               {{"x-velmo-file-name", "film.mp4"}})});
  const auto failed = driver.finish();
  ::signal(SIGXFSZ, previous);
  // Error 27 is EFBIG, which write reports past the limit when the signal is ignored.
  EXPECT_EQ(failed.answer("big")["err"], "File too large (os error 27)");
  EXPECT_EQ(read_file(film), "the old film");
  // Only film.mp4 is left, so the half-written temporary file was removed too.
  EXPECT_EQ(std::distance(fs::directory_iterator(work), {}), 1);
}

TEST_F(FilesDriver, TheSaveDialogProposesCleanedNames) {
  struct Case {
    const char* header;
    std::string proposed;
  };
  // Reserved device names get an underscore in front, with or without an extension, but com0 is
  // not one of them. Percent escapes are decoded first, then each of <, > and : becomes an
  // underscore, and only the part after the last slash is kept. An escape that cannot be decoded
  // gives the fallback name.
  const Case cases[] = {
      {"CON.png", "_CON.png"},
      {"lpt1", "_lpt1"},
      {"com0.txt", "com0.txt"},
      {"%E4%B8%AD.png", "\xe4\xb8\xad.png"},
      {"a%3Cb%3E%3A.txt", "a_b__.txt"},
      {"bad%zz.png", "velmo"},
      {"..%2F..%2Fetc%2Fpasswd", "passwd"},
  };
  std::vector<Json> input;
  for (const auto& c : cases) {
    // The header doubles as the call's id. No dialog answer is queued, so each dialog counts as
    // cancelled and nothing is written.
    input.push_back(raw_call(c.header, "save_bytes", "x", {{"x-velmo-file-name", c.header}}));
    input.push_back(await(c.header));
  }
  const std::string long_name = std::string(300, 'x') + ".png";
  input.push_back(raw_call("long", "save_bytes", "x", {{"x-velmo-file-name", long_name}}));
  auto r = run(input);
  const auto dialogs = r.host_calls("dialog");
  ASSERT_EQ(dialogs.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].header);
    EXPECT_EQ(dialogs[i]["args"][0], cases[i].proposed);
    EXPECT_EQ(r.answer(cases[i].header)["ok"], nullptr);  // cancelled
  }
  // The name is cut to 180 characters with its extension kept: 176 + 4, from 300 + 4.
  EXPECT_EQ(dialogs.back()["args"][0], std::string(176, 'x') + ".png");
}

}  // namespace
}  // namespace velmo
