// The desktop facilities' display-free parts: the later start's hand-over over a Unix socket, the
// tray's icon file, accelerators, the link handler's desktop entry, the drawing without a GPU and
// the web process's sandbox (the bubblewrap probe, the media registry's folder).

#include <gtest/gtest.h>

#include <link.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "host/desktop.h"
#include "host/gtk/bus_addresses.h"
#include "host/gtk/desktop_facilities.h"
#include "host/gtk/program_links.h"
#include "host/gtk/single_instance.h"
#include "host/gtk/software_drawing.h"
#include "host/gtk/web_sandbox.h"
#include "host/gtk/web_view_folders.h"
#include "host/window_state.h"
#include "scoped_environment.h"
#include "temp_dir.h"

namespace velmo::host::gtk {
namespace {

namespace fs = std::filesystem;

struct SocketPair {
  core::UniqueFd ours, theirs;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = core::UniqueFd(fds[0]);
    theirs = core::UniqueFd(fds[1]);
  }
  // Writes the bytes and hangs up.
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(theirs.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    theirs.reset();
  }
  // As a later start: writes the line, then, on its own thread, reads the acknowledgement (for up
  // to 30 s) and hangs up.
  void send_and_take_answer(const std::string& bytes) {
    ASSERT_EQ(::write(theirs.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    peer = std::jthread([this] {
      pollfd entry{theirs.get(), POLLIN, 0};
      char byte;
      if (::poll(&entry, 1, 30'000) == 1) answer = ::recv(theirs.get(), &byte, 1, 0) == 1;
      theirs.reset();
    });
  }
  std::atomic<bool> answer{false};
  std::jthread peer;
};

TEST(SingleInstance, StartMessageRoundTripsAndOnlyTheSameUserIsHeard) {
  // Names that are no UTF-8 arrive byte for byte.
  const StartMessage start{
      {"/usr/bin/velmo", "a b.txt", "velmo://x?q=\"1\"", "", "\xc3\xa9", "caf\xe9.txt"},
      "/home/u/some folder \xff"};
  {
    SocketPair pair;
    pair.send_and_take_answer(encode_start_message(start));
    auto got = receive_start(pair.ours.get(), ::getuid());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, start);
    pair.peer.join();
    EXPECT_TRUE(pair.answer);
  }
  {
    // The real credentials of a socket pair are our own; a peer of another user is refused
    // before anything is read.
    SocketPair pair;
    EXPECT_EQ(socket_peer_uid(pair.ours.get()), ::getuid());
    pair.send(encode_start_message(start));
    auto refused = receive_start(pair.ours.get(), ::getuid(),
                                 [](int) { return std::optional<uid_t>(::getuid() + 1); });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
    auto unknown = receive_start(pair.ours.get(), ::getuid(), [](int) { return std::nullopt; });
    EXPECT_FALSE(unknown);
  }
}

TEST(SingleInstance, MalformedStartsAreRefused) {
  const char* lines[] = {
      "",
      "{\"argv_b64\":[\"cA==\"]}\n",
      "{\"argv_b64\":\"cA==\",\"cwd_b64\":\"Lw==\"}\n",
      "{\"argv_b64\":[\"cA==\",1],\"cwd_b64\":\"Lw==\"}\n",
      "{\"argv_b64\":[\"p\"],\"cwd_b64\":\"Lw==\"}\n",     // not Base64
      "{\"argv_b64\":[\"cA==\"],\"cwd_b64\":\"Lx==\"}\n",  // not its canonical form
      "{\"argv\":[\"p\"],\"cwd\":\"/\"}\n",                // the texts themselves
      "[\"cA==\"]\n",
      "{\"argv_b64\":[\"cA==\"],\"cwd_b64\":\"Lw==\"}",  // no line break: the peer stopped early
  };
  for (const char* line : lines) {
    SocketPair pair;
    pair.send(line);
    EXPECT_FALSE(receive_start(pair.ours.get(), ::getuid())) << line;
  }
}

TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheHolder) {
  velmo::testing::TempDir base("velmo-runtime");
  // A runtime folder whose socket path would not fit a socket address (108 bytes).
  const fs::path deep = base / std::string(110 - (base.path().string().size() + 1), 'r');
  fs::create_directories(deep);
  ASSERT_EQ(deep.string().size(), 110u);
  for (const fs::path& runtime : {base.path(), deep}) {
    SCOPED_TRACE(runtime);
    const fs::path folder = runtime / "ai.tarnex.velmo";
    auto first = SingleInstance::acquire(folder, {{"velmo"}, "/"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(first->handed_over());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const StartMessage later{{"velmo", "velmo://x", "caf\xe9.txt"}, "/tmp"};
    std::optional<std::expected<StartMessage, std::string>> received;
    std::thread holder([&] {
      core::UniqueFd peer(::accept4(first->listener(), nullptr, nullptr, SOCK_CLOEXEC));
      received = receive_start(peer.get(), ::getuid());
    });
    auto second = SingleInstance::acquire(folder, later);
    holder.join();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over());
    ASSERT_TRUE(received && *received) << (received ? received->error() : "nothing received");
    EXPECT_EQ(**received, later);
  }
}

TEST(SingleInstance, TheLockIsNeverTakenThroughWhatIsLeftAtItsName) {
  velmo::testing::TempDir runtime("velmo-runtime");
  const fs::path outside = runtime / "outside";
  std::ofstream(outside) << "keep";
  const struct {
    const char* left;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(runtime / "made", at); }},
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
      {"a FIFO", [](const fs::path& at) { ::mkfifo(at.c_str(), 0600); }},
      {"an empty folder", [](const fs::path& at) { fs::create_directory(at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    const fs::path folder = runtime / "ai.tarnex.velmo";
    fs::remove_all(folder);
    fs::create_directory(folder);
    c.make(folder / "instance.lock");
    auto first = SingleInstance::acquire(folder, {{"velmo"}, "/"});
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->handed_over());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "instance.lock")));
    EXPECT_FALSE(fs::exists(runtime / "made"));
    std::ifstream kept(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    // A second claim finds the lock held.
    auto second = SingleInstance::acquire(folder, {{"velmo"}, "/"}, std::chrono::milliseconds(1));
    EXPECT_FALSE(second && !second->handed_over());
  }
}

TEST(SingleInstance, ALineSpreadOutIsCutAtOneDeadline) {
  // A byte every 100 ms never waits long for the next one, yet the line must be whole within 2 s.
  SocketPair pair;
  std::thread trickler([fd = pair.theirs.get()] {
    for (int i = 0; i < 80; ++i) {
      if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the slow peer's pace
    }
    ::shutdown(fd, SHUT_WR);
  });
  auto got = receive_start(pair.ours.get(), ::getuid());
  pair.ours.reset();
  trickler.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the start did not arrive within 2 s");
}

TEST(SingleInstance, ALaterStartGivesUpOnAStoppedInstance) {
  velmo::testing::TempDir runtime("velmo-runtime");
  const fs::path folder = runtime / "ai.tarnex.velmo";
  // Holds the lock and listens, but never takes a start: as an instance that is stopped.
  auto claimed = SingleInstance::acquire(folder, {{"velmo"}, "/"});
  ASSERT_TRUE(claimed) << claimed.error();
  std::optional<SingleInstance> stopped(std::move(*claimed));
  auto later = std::async(std::launch::async, [&] {
    return SingleInstance::acquire(folder, {{"velmo", "velmo://x"}, "/"});
  });
  const bool answered = later.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Hanging up releases a start that is still waiting.
  if (!answered) stopped.reset();
  ASSERT_TRUE(answered) << "the later start still waits for the stopped instance";
  auto result = later.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the running instance did not take this start within 5 s");
  // The instance resumes: the start it finds waiting has gone and is not taken after all.
  core::UniqueFd peer(::accept4(stopped->listener(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);
  auto resumed = receive_start(peer.get(), ::getuid());
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), "a later start gave up before it was taken");
}

TEST(SingleInstance, AStartIsTakenOnlyWhenItsSenderReadsTheAnswer) {
  const std::string line = encode_start_message({{"velmo", "velmo://x"}, "/"});
  {
    // Gone before the answer.
    SocketPair pair;
    pair.send(line);
    auto got = receive_start(pair.ours.get(), ::getuid());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "a later start gave up before it was taken");
  }
  {
    // Gone with the answer unread: it gave up just as the answer came.
    SocketPair pair;
    ASSERT_EQ(::write(pair.theirs.get(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    std::jthread gives_up([&] {
      pollfd entry{pair.theirs.get(), POLLIN, 0};
      ::poll(&entry, 1, 30'000);
      pair.theirs.reset();
    });
    auto got = receive_start(pair.ours.get(), ::getuid());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "a later start gave up before it was taken");
  }
  {
    SocketPair pair;
    pair.send_and_take_answer(line);
    EXPECT_TRUE(receive_start(pair.ours.get(), ::getuid()));
  }
  {
    // Read, and then held open: a later start stopped after it counted itself handed over.
    SocketPair pair;
    ASSERT_EQ(::write(pair.theirs.get(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    std::atomic<bool> taken_back{false};
    std::jthread reads([&] {
      pollfd entry{pair.theirs.get(), POLLIN, 0};
      char byte;
      if (::poll(&entry, 1, 30'000) == 1) taken_back = ::recv(pair.theirs.get(), &byte, 1, 0) == 1;
    });
    auto got = receive_start(pair.ours.get(), ::getuid());
    reads.join();
    ASSERT_TRUE(taken_back) << "the answer never reached the later start";
    EXPECT_TRUE(got) << got.error();
  }
}

TEST(SingleInstance, PrivateFolderIsTightenedAndForeignOnesRefused) {
  velmo::testing::TempDir runtime("velmo-runtime");
  const fs::path loose = runtime / "loose";
  fs::create_directory(loose);
  ::chmod(loose.c_str(), 0755);
  ASSERT_TRUE(private_folder(loose));
  struct stat info {};
  ::stat(loose.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Another user's folder stays theirs. Root owns whatever it makes, so the folder is given away;
  // anyone else finds the system's root folder another user's.
  const fs::path theirs = ::geteuid() == 0 ? runtime / "theirs" : fs::path("/");
  if (::geteuid() == 0) {
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  auto refused = private_folder(theirs);
  ASSERT_FALSE(refused);
  // The line names the folder and whose it is: it exists, so it is nothing to create.
  EXPECT_EQ(refused.error(), theirs.string() + " belongs to another user (uid " +
                                 (::geteuid() == 0 ? "65534" : "0") + ")");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(theirs)));
}

// Whatever else another program left at the instance folder's name gives way to a folder of the
// instance's own: a link goes, never what it names.
TEST(SingleInstance, AnythingButAFolderAtTheInstanceFoldersNameGivesWay) {
  velmo::testing::TempDir runtime("velmo-runtime");
  const fs::path outside = runtime / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "kept") << "keep";
  std::ofstream(runtime / "outside-file") << "keep";
  const struct {
    const char* left;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a link to a folder",
       [&](const fs::path& at) { fs::create_directory_symlink(outside, at); }},
      {"a link to a file",
       [&](const fs::path& at) { fs::create_symlink(runtime / "outside-file", at); }},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(runtime / "made", at); }},
      {"a file", [](const fs::path& at) { std::ofstream(at) << "x"; }},
      {"a FIFO", [](const fs::path& at) { ::mkfifo(at.c_str(), 0600); }},
      {"a socket",
       [](const fs::path& at) {
         core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at.c_str());
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                   0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    const fs::path folder = runtime / "ai.tarnex.velmo";
    fs::remove_all(folder);
    c.make(folder);
    ASSERT_TRUE(fs::exists(fs::symlink_status(folder)));
    auto first = SingleInstance::acquire(folder, {{"velmo"}, "/"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(first->handed_over());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    EXPECT_TRUE(fs::is_socket(folder / "instance.sock"));
    // A later start hands over to the instance there.
    std::optional<std::expected<StartMessage, std::string>> received;
    std::thread holder([&] {
      core::UniqueFd peer(::accept4(first->listener(), nullptr, nullptr, SOCK_CLOEXEC));
      received = receive_start(peer.get(), ::getuid());
    });
    auto second = SingleInstance::acquire(folder, {{"velmo", "velmo://x"}, "/"});
    holder.join();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over());
    EXPECT_TRUE(received && *received);
    // What the links named is as it was.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 1);
    std::ifstream kept(outside / "kept"), kept_file(runtime / "outside-file");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept_file), {}), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status(runtime / "made")));
  }
}

// The tray's icon is the program's own: a link there is not written through (the keeper's file
// is read the same way: tests/unit/host).
TEST(OwnFiles, TrayIconGoesNoFurtherThanItsName) {
  testing::TempDir dir;
  const fs::path outside = dir / "outside.json";
  std::ofstream(outside) << R"({"main":{"width":100,"height":100}})";
  const fs::path runtime = dir / "runtime";
  fs::create_directories(runtime);
  fs::create_symlink(outside, runtime / "tray-icon.png");
  const Icon icon{2, 1, std::vector<std::uint8_t>(8, 0xff)};
  auto saved = save_tray_icon(icon, runtime, "tray-icon.png");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(fs::is_symlink(runtime / "tray-icon.png"));
  std::ifstream png(runtime / "tray-icon.png", std::ios::binary);
  std::string signature(8, '\0');
  png.read(signature.data(), 8);
  EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(read_window_state_file(outside).size(), 1u);  // the outside file is untouched
}

TEST(Accelerator, ParsesTheShortcutForms) {
  const struct {
    const char* text;
    std::optional<std::string> keybinder;
  } cases[] = {
      {"CmdOrCtrl+Shift+P", "<Ctrl><Shift>P"},
      {"ctrl+alt+k", "<Ctrl><Alt>K"},
      {"Super+F12", "<Super>F12"},
      {"Shift+Space", "<Shift>space"},
      {"Ctrl+PageUp", "<Ctrl>Page_Up"},
      {"Ctrl+", std::nullopt},
      {"Ctrl+Hyper+P", std::nullopt},
      {"Ctrl+F25", std::nullopt},
      {"Ctrl+F0", std::nullopt},
      {"", std::nullopt},
      {"P+Ctrl", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_EQ(parsed.has_value(), c.keybinder.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(keybinder_accelerator(*parsed), *c.keybinder) << c.text;
    }
  }
}

TEST(DeepLinks, DesktopEntryQuotesTheProgramPathOnlyWhereItMust) {
  EXPECT_EQ(desktop_entry_text("Velmo", "/opt/velmo/velmo-desktop", {"velmo"}),
            "[Desktop Entry]\nType=Application\nName=Velmo\nExec=/opt/velmo/velmo-desktop "
            "%u\nMimeType=x-scheme-handler/velmo;\nNoDisplay=true\nTerminal=false\n");
  const struct {
    const char* program;
    const char* exec;
  } cases[] = {
      // Generic openers run Exec's first word as it stands, so plain paths go unquoted.
      {"/usr/lib/velmo-desktop/velmo-desktop", "/usr/lib/velmo-desktop/velmo-desktop"},
      {"/opt/v=1,2+3@x/caf\xc3\xa9", "/opt/v=1,2+3@x/caf\xc3\xa9"},
      {"/opt/100%/velmo", "/opt/100%%/velmo"},
      {"/a b/$x\"y%z\\w", "\"/a b/\\\\$x\\\\\"y%%z\\\\\\\\w\""},
      {"/opt/it's", "\"/opt/it's\""},
      {"/opt/a\tb", "\"/opt/a\\tb\""},
      {"/opt/~me/(1)", "\"/opt/~me/(1)\""},
      {"/opt/a;b&c|d", "\"/opt/a;b&c|d\""},
      {"/opt/<x>*?#", "\"/opt/<x>*?#\""},
      {"/opt/`id`", "\"/opt/\\\\`id\\\\`\""},
  };
  for (const auto& c : cases) {
    const std::string entry = desktop_entry_text("Velmo", c.program, {"velmo"});
    EXPECT_NE(entry.find("\nExec=" + std::string(c.exec) + " %u\n"), std::string::npos)
        << c.program << "\n"
        << entry;
  }
}

TEST(ProgramLinks, OnlyPlainTextPathsAreNamedAsTheyAre) {
  const struct {
    const char* path;
    const char* also;
    bool plain;
  } cases[] = {
      {"/opt/velmo/velmo-desktop", "", true}, {"/home/\xc3\xa9mile/apps 100%/velmo", "", true},
      {"/home/caf\xe9/velmo", "", false},     {"/home/two\nlines/velmo", "", false},
      {"/home/a\tb/velmo", "", false},        {"/home/a\x7f/velmo", "", false},
      {"/opt/100%/velmo", "%", false},        {"/opt/a:b/velmo-gst", ":", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_text_path(c.path, c.also), c.plain) << c.path;
  }
}

TEST(ProgramLinks, AFolderOddlyNamedIsReachedThroughALinkWhateverIsLeftBesideIt) {
  testing::TempDir dir;
  const fs::path odd = dir / "caf\xe9";
  fs::create_directories(odd / "velmo-bridge");
  const fs::path link = dir / "data/velmo-bridge";
  // Left over where links were made before: a folder at the old part name, a stale link.
  fs::create_directories(dir / "data/velmo-bridge.part/left");
  fs::create_directory_symlink(dir.path(), link);
  for (int start = 0; start < 2; ++start) {
    auto named = plainly_named(odd / "velmo-bridge", link);
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(*named, link);
    EXPECT_EQ(fs::read_symlink(link), odd / "velmo-bridge");
  }
  EXPECT_TRUE(fs::is_directory(dir / "data/velmo-bridge.part/left"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), {}), 2);
  // A plain path needs no link.
  auto plain = plainly_named(dir / "plain", dir / "data/unused");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, dir / "plain");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "data/unused")));
  // Where the link's own path is no text either, nothing can name the folder; said in one line.
  auto neither = plainly_named(odd / "velmo-bridge", odd / "link\nhere");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().find('\n'), std::string::npos) << neither.error();
  EXPECT_NE(neither.error().find("can be named as text"), std::string::npos) << neither.error();
}

// Another program may have left anything at the link's name; it goes, with what a folder there
// holds, and a link inside that folder is not followed.
TEST(ProgramLinks, WhateverHoldsTheLinksNameGivesWayToTheLink) {
  testing::TempDir dir;
  const fs::path odd = dir / "caf\xe9";
  fs::create_directories(odd);
  std::ofstream(odd / "velmo-desktop") << "program";
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside/kept") << "keep";
  const fs::path link = dir / "data/velmo-desktop";
  const struct {
    const char* left;
    std::function<void()> make;
  } cases[] = {
      {"a folder holding files and a link",
       [&] {
         fs::create_directories(link / "inner");
         std::ofstream(link / "inner/file") << "x";
         fs::create_directory_symlink(dir / "outside", link / "to-outside");
       }},
      {"an empty folder", [&] { fs::create_directories(link); }},
      {"a file", [&] { std::ofstream(link) << "x"; }},
      {"a FIFO", [&] { ::mkfifo(link.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    fs::remove_all(link);
    fs::create_directories(link.parent_path());
    c.make();
    auto named = plainly_named(odd / "velmo-desktop", link);
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(fs::read_symlink(link), odd / "velmo-desktop");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), {}), 1);
    EXPECT_TRUE(fs::exists(dir / "outside/kept"));
  }
}

// Only the private file a start wrote counts as the entry already in place; whatever else another
// program left at the name is not read through (a FIFO would hold the start) and gets rewritten.
TEST(DeepLinks, OnlyTheEntryAsWrittenIsKept) {
  testing::TempDir dir;
  const std::string text = desktop_entry_text("Velmo", "/opt/velmo/velmo-desktop", {"velmo"});
  auto file_with = [&](const std::string& name, const std::string& bytes, mode_t mode) {
    const fs::path path = dir.path() / name;
    std::ofstream(path) << bytes;
    ::chmod(path.c_str(), mode);
    return path;
  };
  const fs::path same = file_with("same", text, 0600);
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir.path() / "link";
  fs::create_symlink(same, link);
  struct Case {
    const char* what;
    fs::path path;
    bool kept;
  };
  const Case cases[] = {
      {"the same text, private", same, true},
      {"readable by others", file_with("shared", text, 0644), false},
      {"another text of the same length", file_with("other", std::string(text.size(), 'x'), 0600),
       false},
      {"the text and more", file_with("longer", text + "\n", 0600), false},
      {"less of the text", file_with("shorter", text.substr(1), 0600), false},
      {"a link to the same text", link, false},
      {"a FIFO", fifo, false},
      {"a folder", dir.path(), false},
      {"nothing", dir.path() / "missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_exactly(c.path, text), c.kept) << c.what;
}

TEST(SoftwareDrawing, ChosenOnlyWithoutARenderNodeAndTheUsersValueHolds) {
  testing::TempDir dri;
  EXPECT_FALSE(has_render_node(dri.path() / "missing"));
  EXPECT_FALSE(has_render_node(dri.path()));
  std::ofstream(dri.path() / "card0").put('x');
  EXPECT_FALSE(has_render_node(dri.path()));

  const testing::ScopedEnvironment environment(
      {{"GDK_GL", "gles"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt}});
  testing::TempDir gpu;
  std::ofstream(gpu.path() / "renderD128").put('x');
  ASSERT_TRUE(has_render_node(gpu.path()));
  choose_drawing(gpu.path());
  EXPECT_EQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);
  EXPECT_TRUE(software_drawing_variables().empty());

  choose_drawing(dri.path());
  EXPECT_STREQ(std::getenv("GDK_GL"), "gles");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
  ASSERT_EQ(software_drawing_variables().size(), 1u);
  EXPECT_EQ(software_drawing_variables()[0], "WEBKIT_DISABLE_COMPOSITING_MODE");
}

// Places where the sandbox would start: folders of `dir` (its /tmp too), the X display 0 opened,
// and no bus.
SandboxPlaces fit_places(const testing::TempDir& dir) {
  SandboxPlaces places;
  for (const char* name : {"home", "config", "data", "cache", "run", "tmp"}) {
    fs::create_directories(dir / "fit" / name);
  }
  places.home = (dir / "fit/home").string();
  places.config = dir / "fit/config";
  places.data = dir / "fit/data";
  places.cache = dir / "fit/cache";
  places.runtime = dir / "fit/run";
  places.tmp = dir / "fit/tmp";
  places.uid = ::getuid();
  places.display = DisplayKind::x11;
  places.x_display = "0";
  return places;
}

// Stand-ins for bubblewrap: where it runs, where it is missing, and where the kernel refuses it
// the namespaces (its complaint, over two lines, must come out as one).
TEST(SandboxProbe, NamesWhyBubblewrapCannotRun) {
  testing::TempDir dir;
  const fs::path refused = dir / "bwrap";
  std::ofstream(refused) << "#!/bin/sh\n"
                            "echo 'bwrap: No permissions to create new namespace, likely because "
                            "the kernel does not allow non-privileged user namespaces.' >&2\n"
                            "echo 'see sysctl kernel.unprivileged_userns_clone' >&2\n"
                            "exit 1\n";
  fs::permissions(refused, fs::perms::owner_all);
  struct Case {
    fs::path program;
    std::vector<std::string> said;  // empty: it worked
  } cases[] = {
      {"/bin/true", {}},
      {dir / "missing", {"cannot run " + (dir / "missing").string(), "No such file"}},
      {refused,
       {refused.string() + " failed (exit status 1): bwrap: No permissions to create new namespace",
        "user namespaces.; see sysctl"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto result = SandboxProbe::start(c.program, fit_places(dir)).result();
    ASSERT_EQ(result.has_value(), c.said.empty()) << (result ? "" : result.error());
    if (result) continue;
    EXPECT_EQ(result.error().find('\n'), std::string::npos) << result.error();
    for (const auto& part : c.said) {
      EXPECT_NE(result.error().find(part), std::string::npos) << result.error();
    }
  }
}

TEST(ProgramLinks, AFolderOddlyNamedIsHeldInAPlainOneWithoutWritingThroughLinks) {
  testing::TempDir dir;
  const fs::path odd = dir / "caf\xe9/velmo-gst";
  fs::create_directories(odd);
  std::ofstream(odd / "libgstvelmomedia.so") << "element";
  fs::create_symlink(dir / "elsewhere", odd / "a link");
  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  const fs::path copy = dir / "data/velmo-gst";
  fs::create_directories(copy.parent_path());
  // Another program left a link at the folder's name.
  fs::create_directory_symlink(outside, copy);
  for (int start = 0; start < 2; ++start) {
    auto held = plainly_held(odd, copy, ":");
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(*held, copy);
    ASSERT_FALSE(fs::is_symlink(copy));
    std::ifstream element(copy / "libgstvelmomedia.so");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(element), {}), "element");
    // Only the regular file, and no temporary name left over from an earlier start.
    EXPECT_EQ(std::distance(fs::directory_iterator(copy), {}), 1);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // A plain folder is used where it is.
  auto plain = plainly_held(dir / "plain", dir / "data/unused", ":");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, dir / "plain");
}

// WebKit's D-Bus proxy sockets ("<runtime>/webkitgtk/a11y-proxy-XXXXXX") must fit a socket
// address; where they cannot, the sandboxed web process would not start at all.
TEST(SandboxProbe, SaysSoWhenTheRuntimeFolderCannotHoldTheProxySockets) {
  EXPECT_FALSE(proxy_sockets_unfit("/run/user/1000"));
  EXPECT_FALSE(proxy_sockets_unfit("/" + std::string(78, 'r')));
  EXPECT_TRUE(proxy_sockets_unfit("/" + std::string(79, 'r')));
  testing::TempDir dir;
  SandboxPlaces places = fit_places(dir);
  places.runtime = "/" + std::string(109, 'r');
  auto result = SandboxProbe::start("/bin/true", places).result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the runtime folder " + places.runtime.string() +
                                " has too long a path for the sandbox's D-Bus proxy sockets");
  EXPECT_TRUE(SandboxProbe::start("/bin/true", fit_places(dir)).result());
}

// WebKit's D-Bus proxy binds the folder of each bus's socket, as written, in a sandbox of its own;
// without that folder, or through a link on its way, it cannot start, and WebKit would end the
// program. An address through a link is handed over resolved.
TEST(SandboxProbe, SaysSoWhenABusFolderIsMissingAndResolvesOneThroughALink) {
  testing::TempDir dir;
  const std::string gone = (dir / "gone").string();
  fs::create_directories(dir / "real/at-spi");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_directory_symlink(dir / "real/at-spi", dir / "bus-link");
  const std::string real = (dir / "real/at-spi/bus_0").string();
  struct Case {
    std::string address;
    std::string said;                   // empty: fit
    std::optional<std::string> handed;  // what resolved_bus_address gives
  } cases[] = {
      {"unix:path=" + gone + "/bus", gone + ": No such file", std::nullopt},
      {"unix:path=" + gone + "/bus,guid=0123", gone + ": No such file", std::nullopt},
      // WebKit reads the first "path=" up to a ",": a list is taken as one path.
      {"unix:path=" + dir.path().string() + "/bus;unix:path=" + gone + "/bus", "No such file",
       std::nullopt},
      {"unix:path=" + dir.path().string() + "/no-socket", "", std::nullopt},
      {"unix:abstract=" + gone + "/bus", "", std::nullopt},
      {"tcp:host=127.0.0.1,port=9", "", std::nullopt},
      // The runtime folder reached through a link, and the socket's folder a link itself.
      {"unix:path=" + (dir / "link/at-spi/bus_0").string() + ",guid=0123",
       (dir / "link/at-spi").string() + ": a link is on its way",
       "unix:path=" + real + ",guid=0123"},
      {"unix:path=" + (dir / "bus-link/bus_0").string(),
       (dir / "bus-link").string() + ": a link is on its way", "unix:path=" + real},
      // No path: the proxy binds its working folder and starts. A relative one it takes beneath
      // the working folder, whatever that is; nothing is resolved against it (here the test's
      // folder, where "link" is one).
      {"unix:path=", "", std::nullopt},
      {"unix:path=,guid=0123", "", std::nullopt},
      {"unix:path=link/at-spi/bus_0,guid=0123",
       "the session bus's address (unix:path=link/at-spi/bus_0,guid=0123) gives its socket a "
       "relative path, which the sandbox's D-Bus proxy would take beneath the working folder",
       std::nullopt},
      {"unix:path=bus_0", "gives its socket a relative path", std::nullopt},
  };
  const fs::path started_in = fs::current_path();
  fs::current_path(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto unfit = bus_unfit("session", c.address);
    ASSERT_EQ(unfit.has_value(), !c.said.empty()) << unfit.value_or("");
    if (unfit) {
      EXPECT_NE(unfit->find(c.said), std::string::npos) << *unfit;
    }
    const auto handed = resolved_bus_address(c.address);
    EXPECT_EQ(handed, c.handed);
    if (handed) {
      EXPECT_FALSE(bus_unfit("session", *handed)) << *handed;
    }
  }
  fs::current_path(started_in);
  EXPECT_FALSE(bus_unfit("session", std::nullopt));
  for (const bool accessibility : {false, true}) {
    SandboxPlaces places = fit_places(dir);
    (accessibility ? places.accessibility_bus : places.session_bus) = cases[0].address;
    auto result = SandboxProbe::start("/bin/true", places).result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the sandbox's D-Bus proxy cannot bind the " +
                                  std::string(accessibility ? "accessibility" : "session") +
                                  " bus's folder " + gone +
                                  ": No such file or directory (os error 2)");
  }
}

// The places of the user's that WebKit's sandbox binds: where one would stop bubblewrap (and
// WebKit with it), the probe says why without running it. Every check runs: one after another
// that is fit is still made.
TEST(SandboxProbe, SaysWhichPlaceOfTheUsersWouldStopTheSandbox) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "not a folder";
  struct Case {
    const char* what;
    std::function<void(SandboxPlaces&)> change;
    std::string said;  // empty: fit
  } cases[] = {
      {"fit", [](SandboxPlaces&) {}, ""},
      {"HOME unset", [](SandboxPlaces& p) { p.home.reset(); }, "HOME is unset"},
      {"HOME empty", [](SandboxPlaces& p) { p.home = ""; }, "HOME (\"\") is no absolute path"},
      {"HOME relative", [](SandboxPlaces& p) { p.home = "home"; },
       "HOME (\"home\") is no absolute path"},
      {"HOME missing", [&](SandboxPlaces& p) { p.home = (dir / "missing").string(); },
       "the home folder " + (dir / "missing").string() + " cannot be reached: No such file"},
      {"HOME a file", [&](SandboxPlaces& p) { p.home = (dir / "file").string(); },
       "the home " + (dir / "file").string() + " is no folder"},
      {"cache a file", [&](SandboxPlaces& p) { p.cache = dir / "file"; },
       "the sandbox cannot bind " + (dir / "file/fontconfig").string() + ": Not a directory"},
      {"config a file", [&](SandboxPlaces& p) { p.config = dir / "file"; },
       "the sandbox cannot bind " + (dir / "file/fontconfig").string() + ": Not a directory"},
      {"cache missing", [&](SandboxPlaces& p) { p.cache = dir / "missing"; }, ""},
      {"X authority fit, a bind after it not",
       [&](SandboxPlaces& p) {
         p.x_authority = dir / "authority";
         p.data = dir / "data";
         fs::create_directories(p.data);
         if (!fs::is_symlink(p.data / "gstreamer-1.0"))
           fs::create_symlink(dir / "file/x", p.data / "gstreamer-1.0");
       },
       "the sandbox cannot bind " + (dir / "data/gstreamer-1.0").string() + ": Not a directory"},
      {"runtime a file", [&](SandboxPlaces& p) { p.runtime = dir / "file"; },
       "the runtime folder " + (dir / "file").string() + " cannot hold the sandbox's files: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxPlaces places = fit_places(dir);
    c.change(places);
    const auto unfit = sandbox_places_unfit(places);
    ASSERT_EQ(unfit.has_value(), !c.said.empty()) << (unfit ? unfit->why : "");
    if (unfit) {
      EXPECT_TRUE(unfit->why.starts_with(c.said)) << unfit->why;
      EXPECT_FALSE(unfit->another_users);
    }
  }
}

// Every place WebKit binds, group by group as its launcher binds them, each alone made unfit by
// a link through a file: the probe names that place where WebKit binds it, on the display that
// binds its group (the X group on an X display, the Wayland group on a Wayland one), and passes
// over it elsewhere. Places WebKit takes from the environment instead are not checked where it
// would not bind them; no display's group is checked before the display is opened.
TEST(SandboxProbe, EveryBindOfWebKitsIsCheckedOnTheDisplayThatBindsIt) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "not a folder";
  // Plants the link at `place` and checks `places`.
  const auto check = [&](const SandboxPlaces& places, const fs::path& place, bool bound) {
    fs::create_directories(place.parent_path());
    fs::create_symlink(dir / "file/x", place);
    const auto unfit = sandbox_places_unfit(places);
    if (!bound) {
      EXPECT_FALSE(unfit) << unfit->why;
      return;
    }
    ASSERT_TRUE(unfit) << place << " is not checked";
    EXPECT_EQ(unfit->why,
              "the sandbox cannot bind " + place.string() + ": Not a directory (os error 20)");
    EXPECT_FALSE(unfit->another_users);
  };
  using enum SandboxBase;
  using Display = DisplayKind;
  const std::string uid = std::to_string(::getuid());
  struct Case {
    const char* group;
    std::optional<SandboxBase> base;  // none: dir / "elsewhere"
    std::string name;
    std::function<void(SandboxPlaces&)> change = nullptr;
    bool bound = true;
    DisplayKind display = DisplayKind::x11;
  } cases[] = {
      {"fonts", config, "fontconfig"},
      {"fonts", home, ".fontconfig"},
      {"fonts", cache, "fontconfig"},
      {"fonts", home, ".fonts.conf"},
      {"fonts", config, ".fonts.conf.d"},
      {"fonts", data, "fonts"},
      {"fonts", home, ".fonts"},
      {"sound", runtime, "pulse"},
      {"sound", config, "pulse"},
      {"sound", home, ".pulse"},
      {"sound", home, ".asoundrc"},
      {"sound", tmp, "sndio"},
      {"sound", tmp, "sndio-" + uid},
      {"sound", home, ".sndio"},
      {"themes and icons", config, "gtk-3.0"},
      {"themes and icons", data, "themes"},
      {"themes and icons", home, ".themes"},
      {"themes and icons", home, ".icons"},
      {"X", tmp, ".X11-unix/X0"},
      {"X", tmp, ".X11-unix/X0", [](SandboxPlaces& p) { p.x_display.reset(); }, false},
      {"X", tmp, ".X11-unix/X12", [](SandboxPlaces& p) { p.x_display = "12"; }},
      {"X", home, ".Xauthority"},
      {"X", home, ".Xauthority", [&](SandboxPlaces& p) { p.x_authority = dir / "authority"; },
       false},
      {"X", std::nullopt, "xauth",
       [&](SandboxPlaces& p) { p.x_authority = dir / "elsewhere/xauth"; }},
      {"X on Wayland", tmp, ".X11-unix/X0", nullptr, false, Display::wayland},
      {"X on Wayland", home, ".Xauthority", nullptr, false, Display::wayland},
      {"Wayland", runtime, "wayland-0", nullptr, true, Display::wayland},
      {"Wayland", runtime, "wayland-1", [](SandboxPlaces& p) { p.wayland_display = "wayland-1"; },
       true, Display::wayland},
      {"Wayland on X", runtime, "wayland-0", nullptr, false},
      {"Wayland on X", runtime, "wayland-1",
       [](SandboxPlaces& p) { p.wayland_display = "wayland-1"; }, false},
      {"GStreamer", data, "gstreamer-1.0"},
      {"GStreamer", cache, "gstreamer-1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + ": " + c.name);
    testing::TempDir own;
    SandboxPlaces places = fit_places(own);
    places.display = c.display;
    if (c.change) c.change(places);
    check(places, (c.base ? *sandbox_base(places, *c.base) : dir / "elsewhere") / c.name, c.bound);
  }
  // The list itself, on every kind of display.
  for (const auto& group : sandbox_bind_groups()) {
    for (const auto& bind : group.binds) {
      for (const DisplayKind display : {Display::unopened, Display::x11, Display::wayland}) {
        SCOPED_TRACE(std::string(group.name) + ": " + std::string(bind.name) + " on display " +
                     std::to_string(static_cast<int>(display)));
        testing::TempDir own;
        SandboxPlaces places = fit_places(own);
        places.display = display;
        const auto place = sandbox_bind_place(places, bind);
        ASSERT_TRUE(place);
        check(places, *place, !group.display || *group.display == display);
      }
    }
  }
}

// The probe starts before GTK opens the display; the binds of the display opened are checked
// then, and another user's unfit place among them still refuses the start.
TEST(SandboxProbe, ChecksTheBindsOfTheDisplayOnceItIsOpened) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "not a folder";
  struct Case {
    const char* what;
    fs::path (*place)(const SandboxPlaces&);
    bool through_a_file;  // else a link to itself
    DisplayKind display;
    bool unfit;
  } cases[] = {
      {"Wayland's socket on X", [](const SandboxPlaces& p) { return p.runtime / "wayland-0"; },
       true, DisplayKind::x11, false},
      {"Wayland's socket, a loop, on X",
       [](const SandboxPlaces& p) { return p.runtime / "wayland-0"; }, false, DisplayKind::x11,
       false},
      {"Wayland's socket on Wayland",
       [](const SandboxPlaces& p) { return p.runtime / "wayland-0"; }, true, DisplayKind::wayland,
       true},
      {"X's socket on X", [](const SandboxPlaces& p) { return p.tmp / ".X11-unix/X0"; }, true,
       DisplayKind::x11, true},
      {"X's socket on Wayland", [](const SandboxPlaces& p) { return p.tmp / ".X11-unix/X0"; },
       false, DisplayKind::wayland, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir own;
    SandboxPlaces places = fit_places(own);
    places.display = DisplayKind::unopened;
    const fs::path place = c.place(places);
    fs::create_directories(place.parent_path());
    fs::create_symlink(c.through_a_file ? dir / "file/x" : place, place);
    auto probe = SandboxProbe::start("/bin/true", places);
    EXPECT_FALSE(probe.refused());
    probe.display_opened(c.display);
    EXPECT_FALSE(probe.refused());
    const auto result = probe.result();
    ASSERT_EQ(result.has_value(), !c.unfit) << (result ? "" : result.error());
    if (!result) {
      EXPECT_TRUE(result.error().starts_with("the sandbox cannot bind " + place.string() + ": "))
          << result.error();
    }
  }
  if (::geteuid() != 0) return;
  // Another user's (here uid 65533's) at X's socket, with one of the user's own found first.
  SandboxPlaces places = fit_places(dir);
  places.display = DisplayKind::unopened;
  places.config = dir / "file";
  const fs::path socket = places.tmp / ".X11-unix/X0";
  fs::create_directories(socket.parent_path());
  fs::create_symlink(dir / "file/x", socket);
  ASSERT_EQ(::lchown(socket.c_str(), 65533, 65533), 0);
  auto probe = SandboxProbe::start("/bin/true", places);
  EXPECT_FALSE(probe.refused());
  probe.display_opened(DisplayKind::x11);
  ASSERT_TRUE(probe.refused());
  EXPECT_TRUE(probe.refused()->starts_with("the sandbox cannot bind " + socket.string() +
                                           ", another user's (uid 65533)"))
      << *probe.refused();
}

// Another user's file at a place the sandbox binds (here a link through a file at /tmp/sndio, made
// by uid 65533) ends the start: the probe refuses, whatever of the user's own is unfit beside it.
TEST(SandboxProbe, AnotherUsersUnfitPlaceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
  testing::TempDir dir;
  std::ofstream(dir / "file") << "not a folder";
  SandboxPlaces places = fit_places(dir);
  const fs::path sndio = places.tmp / "sndio";
  fs::create_symlink(dir / "file/x", sndio);
  ASSERT_EQ(::lchown(sndio.c_str(), 65533, 65533), 0);
  for (const bool own_too : {false, true}) {
    SCOPED_TRACE(own_too ? "with one of the user's own before it" : "alone");
    if (own_too) places.config = dir / "file";
    const auto unfit = sandbox_places_unfit(places);
    ASSERT_TRUE(unfit);
    EXPECT_TRUE(unfit->another_users);
    EXPECT_TRUE(unfit->why.starts_with("the sandbox cannot bind " + sndio.string() +
                                       ", another user's (uid 65533): Not a directory"))
        << unfit->why;
    auto probe = SandboxProbe::start("/bin/true", places);
    EXPECT_EQ(probe.refused(), unfit->why);
  }
  // The user's own: the web process goes without the sandbox, and the start goes on.
  ASSERT_EQ(::lchown(sndio.c_str(), ::geteuid(), ::getegid()), 0);
  places.config = dir / "fit/config";
  auto probe = SandboxProbe::start("/bin/true", places);
  EXPECT_FALSE(probe.refused());
  const auto result = probe.result();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("the sandbox cannot bind " + sndio.string() + ": "))
      << result.error();
}

// The path of the loaded library whose file name begins with `name`, or empty.
fs::path loaded_library(const std::string& name) {
  std::pair<const std::string*, fs::path> search{&name, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* found = static_cast<std::pair<const std::string*, fs::path>*>(data);
        const fs::path path = info->dlpi_name ? info->dlpi_name : "";
        if (!path.filename().string().starts_with(*found->first)) return 0;
        found->second = path;
        return 1;
      },
      &search);
  return search.second;
}

// The strings of WebKit's bubblewrap launcher in its library: those before the launcher's source
// name, back to the first that belongs to other code (a C++ name or another source's name).
std::vector<std::string> launcher_strings(const std::string& bytes) {
  const std::string end =
      std::string(1, '\0') + "Source/WebKit/UIProcess/Launcher/glib/BubblewrapLauncher.cpp" + '\0';
  std::vector<std::string> found;
  std::size_t to = bytes.find(end);
  while (to != std::string::npos && to > 0) {
    const std::size_t from = bytes.rfind('\0', to - 1);
    if (from == std::string::npos) break;
    std::string text = bytes.substr(from + 1, to - from - 1);
    if (text.find("::") != std::string::npos || text.starts_with("Source/")) break;
    found.push_back(std::move(text));
    to = from;
  }
  return found;
}

// Debian's stable updates move WebKitGTK to new versions: every place the installed WebKit's
// launcher names, as the strings of its library hold them, must be one the probe checks. Each
// is made unfit (a link through a file) beneath each base it could be joined to; one of them must
// be named. Its other strings name no place of the user's: its options, messages and the keys of
// its launch options; variables (what WebKit binds of theirs is the user's own setting; those the
// probe reads, it checks above); the system's places, root's or made inside the sandbox (all
// absolute paths outside /tmp and its like); and the few listed with why they are no bind.
TEST(SandboxProbe, EveryPlaceTheInstalledWebKitsLauncherNamesIsChecked) {
  const fs::path library = loaded_library("libwebkit2gtk-4.1.so");
  ASSERT_FALSE(library.empty()) << "WebKit is not loaded";
  std::ifstream in(library, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  ASSERT_TRUE(in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) << library;
  const std::vector<std::string> strings = launcher_strings(bytes);
  ASSERT_GT(strings.size(), 40u) << library << ": its launcher's strings are not found as before";
  const std::map<std::string, std::string> not_binds = {
      {"rr", "a debugger the launcher recognises in the launch prefix"},
      {"gdbserver", "a debugger the launcher recognises in the launch prefix"},
      {"unix:", "the prefix of an address"},
      {"unix:path=%s", "the form of its D-Bus proxies' addresses"},
      {".flatpak", "the folder in the runtime folder of WebKit's record for the portals, written"},
      {"webkit-%d-%lu", "the name of that record"},
      {"instance-id", "a key of that record"},
      {"bwrapinfo.json", "bubblewrap's report in that record"},
      {"seccomp-bpf", "the name of the memory file with the system-call filter"},
  };
  const auto is = [](const std::string& text, auto test) {
    return std::ranges::all_of(text, test);
  };
  const auto variable = [](char c) { return std::isupper(c) || std::isdigit(c) || c == '_'; };
  const auto word = [](char c) { return std::isalnum(c); };
  // Beneath which the places are anyone's: /tmp and its like.
  const auto anyones = [](const std::string& text) {
    for (const char* shared : {"/tmp/", "/var/tmp/", "/dev/shm/"}) {
      if (text.starts_with(shared)) return true;
    }
    return false;
  };
  const std::string uid = std::to_string(::getuid());
  std::vector<std::string> names;
  for (const auto& text : strings) {
    if (text.starts_with("--") || text.find(' ') != std::string::npos || text.starts_with("../") ||
        is(text, variable) || not_binds.contains(text)) {
      continue;
    }
    // The keys of the launch options ("mediaKeysDirectory").
    if (std::islower(text[0]) && is(text, word) &&
        !is(text, [](char c) { return !std::isupper(c); }))
      continue;
    if (text.starts_with('/') && !anyones(text)) continue;
    names.push_back(text);
  }
  ASSERT_GT(names.size(), 10u) << "too few places found among the launcher's strings";
  // The bases the bind list joins names to; an absolute name is /tmp's.
  std::vector<SandboxBase> bases;
  for (const auto& group : sandbox_bind_groups()) {
    for (const auto& bind : group.binds) {
      if (std::ranges::find(bases, bind.base) == bases.end()) bases.push_back(bind.base);
    }
  }
  testing::TempDir dir;
  std::ofstream(dir / "file") << "not a folder";
  for (std::string name : names) {
    SCOPED_TRACE(name);
    for (const auto& [from, to] : {std::pair{"%d", uid}, {"%s", std::string("0")}}) {
      if (const auto at = name.find(from); at != std::string::npos) name.replace(at, 2, to);
    }
    bool checked = false;
    for (const SandboxBase base : bases) {
      if (name.starts_with('/') && base != SandboxBase::tmp) continue;
      for (const DisplayKind display : {DisplayKind::x11, DisplayKind::wayland}) {
        if (checked) break;
        testing::TempDir own;
        SandboxPlaces places = fit_places(own);
        places.display = display;
        const fs::path place = name.starts_with("/tmp/") ? places.tmp / name.substr(5)
                                                         : *sandbox_base(places, base) / name;
        fs::create_directories(place.parent_path());
        fs::create_symlink(dir / "file/x", place);
        const auto unfit = sandbox_places_unfit(places);
        checked = unfit && unfit->why.starts_with("the sandbox cannot bind " + place.string());
      }
    }
    EXPECT_TRUE(checked) << library << "'s sandbox launcher names \"" << name
                         << "\", which the probe does not check: a new bind of WebKit's? The "
                            "probe's list is kBindGroups in src/host/gtk/web_sandbox.cpp";
  }
}

TEST(MediaRegistry, MovesIntoItsOwnFolderUnlessTheUserNamedOne) {
  testing::TempDir dir;
  testing::ScopedEnvironment environment({{"GST_REGISTRY", "/users/own/registry.bin"}});
  place_media_registry(dir / "first");
  EXPECT_STREQ(std::getenv("GST_REGISTRY"), "/users/own/registry.bin");
  EXPECT_FALSE(fs::exists(dir / "first"));
  EXPECT_TRUE(web_sandbox_variables().empty());

  environment.set("GST_REGISTRY", std::nullopt);
  place_media_registry(dir / "own/gstreamer-1.0");
  EXPECT_EQ(std::getenv("GST_REGISTRY"), (dir / "own/gstreamer-1.0/registry.bin").string());
  EXPECT_TRUE(fs::is_directory(dir / "own/gstreamer-1.0"));
  ASSERT_EQ(web_sandbox_variables().size(), 1u);
  EXPECT_EQ(web_sandbox_variables()[0], "GST_REGISTRY");

  // WebKit binds the folder read-write: a link at its name gives way to a folder of its own.
  environment.set("GST_REGISTRY", std::nullopt);
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "linked");
  fs::create_directory_symlink(dir / "outside", dir / "linked/gstreamer-1.0");
  place_media_registry(dir / "linked/gstreamer-1.0");
  EXPECT_EQ(std::getenv("GST_REGISTRY"), (dir / "linked/gstreamer-1.0/registry.bin").string());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "linked/gstreamer-1.0")));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));

  // Where the folder cannot be made, no registry is named: WebKit would bind what is not there.
  environment.set("GST_REGISTRY", std::nullopt);
  std::ofstream(dir / "file") << "not a folder";
  place_media_registry(dir / "file/gstreamer-1.0");
  EXPECT_EQ(std::getenv("GST_REGISTRY"), nullptr);
}

// WebKit takes the buses' addresses from the variables: one through a link is handed over
// resolved, as the user's setting (what the program starts for the user inherits it), and one the
// program found elsewhere as its own (not inherited), while it holds what the program set.
TEST(BusAddresses, AreHandedToWebKitAsChecked) {
  testing::TempDir dir;
  fs::create_directories(dir / "real/at-spi");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string linked = "unix:path=" + (dir / "link/bus").string();
  const std::string real = "unix:path=" + (dir / "real/bus").string();
  const std::string a11y = "unix:path=" + (dir / "real/at-spi/bus_0").string();
  const auto own_variables = [] {
    return std::vector<std::string>(web_sandbox_variables().begin(), web_sandbox_variables().end());
  };
  {
    testing::ScopedEnvironment environment(
        {{"DBUS_SESSION_BUS_ADDRESS", linked}, {"AT_SPI_BUS_ADDRESS", std::nullopt}});
    SandboxPlaces places = fit_places(dir);
    places.session_bus = linked;
    // As the session bus answered.
    places.accessibility_bus = "unix:path=" + (dir / "link/at-spi/bus_0").string();
    hand_over_bus_addresses(places);
    EXPECT_EQ(places.session_bus, real);
    EXPECT_EQ(places.accessibility_bus, a11y);
    EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), real.c_str());
    EXPECT_STREQ(std::getenv("AT_SPI_BUS_ADDRESS"), a11y.c_str());
    const std::vector<std::string> own = own_variables();
    EXPECT_EQ(std::ranges::count(own, "AT_SPI_BUS_ADDRESS"), 1);
    EXPECT_EQ(std::ranges::count(own, "DBUS_SESSION_BUS_ADDRESS"), 0);
    EXPECT_FALSE(sandbox_places_unfit(places));
    // As they stand: nothing changes.
    hand_over_bus_addresses(places);
    EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), real.c_str());
    EXPECT_EQ(own_variables(), own);
  }
  // Put back as they were, they are no longer the program's to take from what it starts.
  EXPECT_EQ(std::ranges::count(own_variables(), "AT_SPI_BUS_ADDRESS"), 0);
}

// A bus of the test's own (a dbus-daemon for this test alone) where a launcher of the
// accessibility bus owns org.a11y.Bus and answers GetAddress with `answer`, or never.
class AccessibilityLauncher {
 public:
  explicit AccessibilityLauncher(std::optional<std::string> answer) : answer_(std::move(answer)) {
    g_test_dbus_up(bus_);
    service_ = connect();
    static const char kInterface[] =
        "<node><interface name='org.a11y.Bus'><method name='GetAddress'>"
        "<arg type='s' direction='out'/></method></interface></node>";
    node_ = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable kTable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto& launcher = *static_cast<AccessibilityLauncher*>(self);
          if (launcher.answer_) {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(s)", launcher.answer_->c_str()));
          } else {
            launcher.unanswered_.push_back(invocation);
          }
        },
        nullptr,
        nullptr,
        {}};
    // Served on a thread of its own, as a launcher in another process would be.
    g_main_context_push_thread_default(context_);
    g_dbus_connection_register_object(service_, "/org/a11y/bus", node_->interfaces[0], &kTable,
                                      this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    GVariant* owned = g_dbus_connection_call_sync(
        service_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.a11y.Bus", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    EXPECT_NE(owned, nullptr) << "org.a11y.Bus could not be owned";
    if (owned) g_variant_unref(owned);
    serving_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) g_main_context_iteration(context_, TRUE);
    });
  }
  ~AccessibilityLauncher() {
    serving_.request_stop();
    g_main_context_wakeup(context_);
    serving_.join();
    for (auto* invocation : unanswered_) g_object_unref(invocation);
    g_object_unref(service_);
    g_dbus_node_info_unref(node_);
    g_test_dbus_stop(bus_);
    g_object_unref(bus_);
    g_main_context_unref(context_);
  }
  AccessibilityLauncher(const AccessibilityLauncher&) = delete;
  AccessibilityLauncher& operator=(const AccessibilityLauncher&) = delete;

  // A connection of the program's to the bus.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  // The variable the daemon's start sets is put back when the test ends.
  testing::ScopedEnvironment environment_{
      {{"DBUS_SESSION_BUS_ADDRESS",
        std::getenv("DBUS_SESSION_BUS_ADDRESS")
            ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            : std::nullopt}}};
  std::optional<std::string> answer_;
  GTestDBus* bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
  GMainContext* context_ = g_main_context_new();
  GDBusConnection* service_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  // Touched only on the serving thread until it ends.
  std::vector<GDBusMethodInvocation*> unanswered_;
  std::jthread serving_;
};

// The program asks the session bus for the accessibility bus's address before GTK starts: a
// launcher that answers gives its address; one that never answers costs the start only the
// program's short wait (WebKit and GTK ask again with their own), and no address is taken.
TEST(BusAddresses, TheAccessibilityLauncherIsAskedWithoutWaitingOnOneThatNeverAnswers) {
  {
    AccessibilityLauncher launcher("unix:path=/run/user/1000/at-spi/bus_0");
    GDBusConnection* program = launcher.connect();
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(accessibility_bus_answered(program), "unix:path=/run/user/1000/at-spi/bus_0");
    g_object_unref(program);
  }
  AccessibilityLauncher launcher(std::nullopt);
  GDBusConnection* program = launcher.connect();
  ASSERT_NE(program, nullptr);
  auto asked = std::async(std::launch::async, [&] { return accessibility_bus_answered(program); });
  // Far beyond the program's own wait, and well short of what GDBus waits by default.
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the question to a launcher that never answers did not end";
  EXPECT_EQ(asked.get(), std::nullopt);
  g_object_unref(program);
}

}  // namespace
}  // namespace velmo::host::gtk
