// What the web view would do for the page by itself, on the real program in one run: downloads the
// page starts (an <a download> of a blob and of a file of its own), script dialogs and printing,
// the context menu on a link, on selected words, in a text field and on the page's background
// (right-clicked with xdotool), the chooser of a file input (clicked), and the modes of the web
// view's data folder, which the run finds as another program might have left it.
// Run under `xvfb-run -a dbus-run-session --` with NO_AT_BRIDGE=1.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "https_peer.h"
#include "program_run.h"
#include "scenario.h"

namespace velmo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

constexpr const char* kRefusedDownload = "velmo: refused a download the web view started: ";
// What a download of the page would be named on the disk, and the linked file's name.
const std::vector<std::string> kDownloadNames = {"velmo-blob", "velmo-style", "linked-file"};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The reports of `check` so far, each its parsed detail.
std::vector<Json> reports(const std::string& out, const std::string& check) {
  std::vector<Json> found;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(out).substr(start, end - start);
    if (!line.starts_with("GUI ")) continue;
    auto report = core::parse_json_strict(line.substr(4), core::DuplicateKeys::refuse);
    if (!report || !report->is_object() || (*report)["check"] != check) continue;
    found.push_back(core::parse_json_strict((*report).value("detail", std::string()),
                                            core::DuplicateKeys::refuse)
                        .value_or(Json("unreadable detail")));
  }
  return found;
}

// Files named as a download of the test would be, anywhere in the home.
std::vector<fs::path> downloads_in(const fs::path& home) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           home, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const auto& download : kDownloadNames) {
      if (name.starts_with(download)) found.push_back(it->path());
    }
  }
  return found;
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The web view's data folder as another program of the user may have left it: open to all,
// holding a link to a file and one to a folder outside it, and a FIFO. Each name, under the home,
// with the mode it has before the start and the mode it must have after.
struct Seeded {
  std::string name;
  mode_t before, after;
};

std::vector<Seeded> seed_data_folder(const fs::path& home) {
  const std::string webview = ".local/state/ai.tarnex.velmo/webview";
  fs::create_directories(home / webview / "seeded/deeper");
  fs::create_directories(home / "outside-folder");
  std::ofstream(home / webview / "seeded/deeper/store.sqlite3") << "page data";
  std::ofstream(home / webview / "top.localstorage") << "page data";
  std::ofstream(home / "outside.txt") << "not the program's";
  fs::create_symlink(home / "outside.txt", home / webview / "link-to-file");
  fs::create_directory_symlink(home / "outside-folder", home / webview / "link-to-folder");
  ::mkfifo((home / webview / "fifo").c_str(), 0644);
  const std::vector<Seeded> seeded = {{webview, 0755, 0700},
                                      {webview + "/seeded", 0755, 0700},
                                      {webview + "/seeded/deeper", 0775, 0700},
                                      {webview + "/seeded/deeper/store.sqlite3", 0644, 0600},
                                      {webview + "/top.localstorage", 0666, 0600},
                                      {webview + "/fifo", 0644, 0644},
                                      {"outside.txt", 0644, 0644},
                                      {"outside-folder", 0755, 0755}};
  for (const auto& entry : seeded) ::chmod((home / entry.name).c_str(), entry.before);
  return seeded;
}

struct Observed {
  std::string out, err;
  std::string failure;
  std::optional<Json> downloads_clicked, dialogs, places;
  std::vector<fs::path> written;
  int linked_hits = -1;
  std::vector<Json> menus;
  std::string visible_windows;  // xdotool's ids of the program's shown windows after the dialogs
  std::optional<Json> after_file;
  std::string windows_after_file;
  std::vector<Seeded> seeded;
  std::map<std::string, mode_t> modes;
};

class PageRefusals : public OnceScenario<PageRefusals, Observed> {
 public:
  static void run(Observed& seen);

 protected:
  static std::string logs() {
    return "\n--- output ---\n" + seen_->out + "\n--- errors ---\n" + seen_->err;
  }
};

void PageRefusals::run(Observed& seen) {
  RunHome run;
  const fs::path& home = run.home.path();
  seen.seeded = seed_data_folder(home);
  testing::HttpsPeer peer(testing::HttpsPeer::Options{.tls = false});
  peer.reply("/linked-file.txt", {.headers = {{"Content-Type", "text/plain"}}, .body = "linked"});

  // Standard error into a file, which the page reads back through gui_said.
  const fs::path errors = home / "errors.txt";
  ProgramRun program(
      written_to(program_options(run.environment({}, "refusals " + peer.url("/linked-file.txt"))),
                 std::nullopt, errors));
  if (!program.started()) {
    seen.failure = program.err;
    return;
  }
  const std::string& out = program.out;
  auto until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    return program.read_until(done, limit);
  };
  auto reported = [&](const std::string& check,
                      std::chrono::seconds limit = 60s) -> std::optional<Json> {
    if (!program.reported(check, limit)) return std::nullopt;
    return reports(out, check).front();
  };

  // The page gives each download up to 60 s to be refused, and goes on either way.
  seen.downloads_clicked = reported("downloads clicked", 180s);
  seen.dialogs = reported("dialogs");
  seen.places = reported("places");
  if (seen.places) {
    const std::string search = "timeout 60 xdotool search --sync --onlyvisible --pid " +
                               std::to_string(program.child.pid()) +
                               " --classname '^ai\\.tarnex\\.velmo$'";
    seen.visible_windows = shell(search + " 2>&1");
    const std::string window = seen.visible_windows.substr(0, seen.visible_windows.find('\n'));
    auto click = [&](const char* id, int button) {
      const Json& at = (*seen.places)[id];
      shell("xdotool mousemove --window " + window + " " + std::to_string(at["x"].get<int>()) +
            " " + std::to_string(at["y"].get<int>()) + " click " + std::to_string(button));
    };
    auto right_click = [&](const char* id) { click(id, 3); };
    auto menus_shown = [&](std::size_t count) {
      return until([&] { return reports(out, "menu").size() >= count; }, 60s);
    };
    right_click("words");
    if (menus_shown(1)) {
      // Nothing to show on the link and on the background: the next menu is the field's.
      for (const char* id : {"link", "blank", "text"}) right_click(id);
      menus_shown(2);
    }
    // A chooser shown would hold the window's input, and the next click would not reach the page.
    click("file", 1);
    click("after", 1);
    seen.after_file = reported("clicked after the file input");
    seen.windows_after_file = shell(search + " 2>&1");
  }
  seen.menus = reports(out, "menu");
  seen.linked_hits = peer.hits("/linked-file.txt");
  program.child.kill_tree();
  (void)program.child.wait();
  until([] { return false; }, 5s);
  seen.out = program.out;
  seen.err = read_text(errors);
  seen.written = downloads_in(home);
  for (const auto& entry : seen.seeded) seen.modes[entry.name] = mode_of(home / entry.name);
}

TEST_F(PageRefusals, DownloadsThePageStartsWriteNothingAndThePageGoesOn) {
  ASSERT_EQ(seen_->failure, "");
  EXPECT_EQ(seen_->written, std::vector<fs::path>{});
  ASSERT_TRUE(seen_->downloads_clicked) << logs();
  EXPECT_EQ((*seen_->downloads_clicked)["echo"], (Json{{"still", "here"}}));
  EXPECT_EQ(count_of(seen_->err, std::string(kRefusedDownload) + "blob:velmo-app://"), 1u)
      << logs();
  EXPECT_EQ(count_of(seen_->err, std::string(kRefusedDownload) + "velmo-app://localhost/style.css"),
            1u)
      << logs();
}

TEST_F(PageRefusals, ScriptDialogsAndPrintShowNothingAndAnswerAsIfCancelled) {
  ASSERT_TRUE(seen_->dialogs) << "the page did not go on past its dialogs" << logs();
  EXPECT_EQ(*seen_->dialogs, (Json{{"confirmed", false}, {"prompted", nullptr}}));
  // The main window alone: no dialog was shown.
  EXPECT_EQ(count_of(seen_->visible_windows, "\n"), 1u) << seen_->visible_windows;
}

TEST_F(PageRefusals, AFileInputShowsNoChooserAndThePageGoesOn) {
  ASSERT_TRUE(seen_->after_file) << "the click after the file input never reached the page"
                                 << logs();
  EXPECT_EQ((*seen_->after_file)["files"], 0);
  EXPECT_EQ(count_of(seen_->windows_after_file, "\n"), 1u) << seen_->windows_after_file;
}

TEST_F(PageRefusals, TheContextMenuOffersEditingItemsOnlyOnSelectedTextAndInAField) {
  ASSERT_TRUE(seen_->places) << logs();
  const std::set<std::string> editing = {"Cut",
                                         "Copy",
                                         "Paste",
                                         "Paste As Plain Text",
                                         "Delete",
                                         "Select All",
                                         "Insert Emoji",
                                         "Input Methods",
                                         "Insert Unicode Control Character",
                                         "-"};
  ASSERT_GE(seen_->menus.size(), 2u) << logs();
  EXPECT_EQ(seen_->menus.size(), 2u) << "one menu on the words, one in the field" << logs();
  EXPECT_EQ(seen_->menus[0], Json::array({"Copy"}));
  std::set<std::string> field;
  for (const auto& label : seen_->menus[1]) field.insert(label.get<std::string>());
  for (const char* needed : {"Cut", "Copy", "Paste", "Select All"}) {
    EXPECT_TRUE(field.contains(needed)) << needed << " missing: " << seen_->menus[1];
  }
  for (const auto& label : field) EXPECT_TRUE(editing.contains(label)) << label;
  // Nor was the link downloaded from a menu.
  EXPECT_EQ(seen_->linked_hits, 0);
}

TEST_F(PageRefusals, TheWebViewDataFolderIsTheUsersAloneAndNoLinkIsFollowed) {
  ASSERT_EQ(seen_->failure, "");
  ASSERT_NE(seen_->out, "") << "the page never reported" << logs();
  for (const auto& entry : seen_->seeded) {
    EXPECT_EQ(seen_->modes[entry.name], entry.after)
        << std::oct << entry.name << " is " << seen_->modes[entry.name];
  }
}

}  // namespace
}  // namespace velmo::gui
