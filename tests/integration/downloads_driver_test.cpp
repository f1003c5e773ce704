// Downloads, auto-save, byte fetches and skill sources through the ipc driver, against a loopback
// HTTPS peer, with real files in a temporary home.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver_process.h"
#include "driver_script.h"
#include "hosted_app.h"
#include "https_peer.h"
#include "wait_until.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace driver_script;
using testing::HttpsPeer;
using testing::PeerReply;

// Runs the save, download, fetch, media and skill-source commands by feeding a driver process a
// script of JSON lines, then checks the answers by call id and the files left on disk. A test
// first sets its peers' replies, then builds a script that opens by trusting the test CA and
// allowing the peers' origins. Calls may overlap, so an await line stands wherever a later line
// depends on an earlier result. Folders are compared as sorted lists of bare names, so a leftover
// temporary file shows up as an extra entry.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::ranges::sort(out);
  return out;
}

// The five URL-policy commands on `url`, answered as "<id> save", "<id> download", "<id> fetch",
// "<id> cache" and "<id> image"; the save and the dialog answer name "<id>.png".
void push_policy_calls(std::vector<Json>& script, const std::string& id, const std::string& url,
                       const fs::path& saves, const fs::path& chosen) {
  // No await separates the five calls, so they can overlap and are told apart only by the id
  // prefix.
  script.push_back(call(id + " save", "save_url_to_dir",
                        {{"url", url}, {"dir", saves.string()}, {"fileName", id + ".png"}}));
  // Queued ahead of download_url, the one call here that opens a dialog and takes the answer.
  script.push_back(dialog((chosen / (id + ".png")).string()));
  script.push_back(call(id + " download", "download_url", {{"url", url}, {"fileName", "a"}}));
  script.push_back(call(id + " fetch", "fetch_bytes", {{"url", url}}));
  script.push_back(call(id + " cache", "media_cache_get", {{"url", url}}));
  script.push_back(call(id + " image", "native_media_image", {{"url", url}}));
}

// Each of those five ended by the head limit, in its own failure form.
void expect_head_timeouts(const testing::DriverRun& r, const std::string& id) {
  // One limit surfaces in three forms: a "download failed" text for the two that write files, a
  // "timeout" prefix for the two that answer bytes, and a code and message object for the image.
  EXPECT_EQ(r.answer(id + " save")["err"], "download failed: the request timed out");
  EXPECT_EQ(r.answer(id + " download")["err"], "download failed: the request timed out");
  EXPECT_EQ(r.answer(id + " fetch")["err"], "timeout: the request timed out");
  EXPECT_EQ(r.answer(id + " cache")["err"], "timeout: the request timed out");
  EXPECT_EQ(r.answer(id + " image")["err"], error_record("timeout", "the request timed out"));
}

// Gives each test a temporary home, a driver home inside it and one peer. run() covers the usual
// case of that single peer; tests with other peers or special limits assemble their opening lines
// themselves and start the driver directly.
class DownloadsDriver : public ::testing::Test {
 protected:
  // The peer's origin is the configured API origin, so the media policy allows it.
  testing::DriverRun run(std::vector<Json> script, std::vector<std::string> connect_to = {}) {
    // The trust and origin lines go first, because the calls in the script are judged against the
    // origins configured by then. The id "origins" is taken by them, so a script must not use it
    // again.
    std::vector<Json> input = trusting(peer, std::move(connect_to));
    for (auto& line : script) input.push_back(std::move(line));
    auto r = testing::run_driver(input, driver_home);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.answer("origins")["ok"], nullptr);
    return r;
  }

  // The lines that make the driver trust the test peers and allow `origin_peer`'s origin.
  static std::vector<Json> trusting(const HttpsPeer& origin_peer,
                                    std::vector<std::string> connect_to = {}) {
    // `connect_to` redirects connections for a given host and port to another address, which lets
    // a test use a public host name against a loopback peer.
    return {Json{{"control", "transport"},
                 {"trust_roots_file", testing::test_ca_file()},
                 {"connect_to", std::move(connect_to)}},
            call("origins", "configure_api_origins",
                 {{"origins", Json::array({origin_peer.origin()})}}),
            await("origins")};
  }

  // The lines that make the driver trust the test peers, allow `origins` and give the URL-policy
  // client a head limit of `head_ms`.
  static std::vector<Json> head_limited(const Json& origins, int head_ms) {
    // The limit is set after the origins call has been awaited, so that call does not run under
    // it.
    return {Json{{"control", "transport"}, {"trust_roots_file", testing::test_ca_file()}},
            call("origins", "configure_api_origins", {{"origins", origins}}), await("origins"),
            Json{{"control", "idle_limit"}, {"head_ms", head_ms}}};
  }

  // The order of these members matters: both paths are initialised from `home`. `work` is not
  // created here, so a test that writes into it directly makes it first.
  testing::TempHome home;
  fs::path driver_home = home.path() / "driver";
  fs::path work = fs::weakly_canonical(home.path()) / "work";
  HttpsPeer peer;
};

TEST_F(DownloadsDriver, AutoSaveTakesFreshNamesAndRefusesTypesAndStartUpFolders) {
  peer.reply("/photo", PeerReply{.body = "PNG\x89 body"});
  const fs::path shots = work / "new/shots";
  const fs::path autostart = driver_home / ".config/autostart";
  fs::create_directories(autostart);
  fs::create_directories(work);
  fs::create_symlink(autostart, work / "to-autostart");

  const auto save = [&](const std::string& id, const std::string& dir, const std::string& name) {
    return call(id, "save_url_to_dir",
                {{"url", peer.url("/photo")}, {"dir", dir}, {"fileName", name}});
  };
  std::vector<Json> script;
  for (const char* id : {"1", "2", "3"}) {
    // The folder is spelled with "." and ".." and passes through an "x" that does not exist. The
    // answers must still name the plain new/shots path, which the save itself creates.
    script.push_back(save(id, (work / "new/./x/../shots/").string(), "photo.PNG"));
    // Waiting after each save makes the numbering predictable: photo.PNG, then photo (1).PNG, then
    // photo (2).PNG.
    script.push_back(await(id));
  }
  // The first two rows have a good folder and a bad name. The others have a good name and reach a
  // refused folder in different ways: directly, in other letter case with a missing subfolder,
  // through dots, through a symlink, or by a relative path.
  const struct {
    const char* id;
    std::string dir;
    std::string name;
  } refused[] = {
      {"txt", shots.string(), "notes.txt"},
      {"unnamed", shots.string(), ""},
      {"autostart", autostart.string(), "a.png"},
      {"autostart-case", (driver_home / ".Config/AutoStart/deeper").string(), "a.png"},
      {"dotdot", (autostart / "../autostart/./").string(), "a.png"},
      {"link", (work / "to-autostart/sub").string(), "a.png"},
      {"relative", "new/shots", "a.png"},
  };
  for (const auto& c : refused) script.push_back(save(c.id, c.dir, c.name));
  script.push_back(call("open", "open_path", {{"path", (shots / "photo (2).PNG").string()}}));
  auto r = run(std::move(script));

  EXPECT_EQ(r.answer("1")["ok"], (shots / "photo.PNG").string());
  EXPECT_EQ(r.answer("2")["ok"], (shots / "photo (1).PNG").string());
  EXPECT_EQ(r.answer("3")["ok"], (shots / "photo (2).PNG").string());
  EXPECT_EQ(read_file(shots / "photo (1).PNG"), "PNG\x89 body");
  // Saved files count as written by the program, so the page may open them.
  EXPECT_EQ(r.answer("open")["ok"], nullptr);
  // The expected error follows from the name: rows ending in .png can fail only on the folder, the
  // remaining two only on the type.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(r.answer(c.id)["err"],
              c.name.ends_with(".png")
                  ? "dir_refused: Velmo does not save into that folder"
                  : "type_refused: Velmo only auto-saves images, video, audio and 3D models");
  }
  // A space sorts before a dot, so the numbered names come ahead of photo.PNG.
  EXPECT_EQ(entries(shots), (std::vector<fs::path>{"photo (1).PNG", "photo (2).PNG", "photo.PNG"}));
  EXPECT_TRUE(fs::is_empty(autostart));
  // The refusal has to come before missing folders are created.
  EXPECT_FALSE(fs::exists(autostart / "deeper"));
}

TEST_F(DownloadsDriver, FailedAutoSavesLeaveNothingButTheFolder) {
  // With the limit at 5 bytes, "7 bytes" is over it and "5 byt" exactly meets it. The plain reply
  // announces its length up front; the chunked one does not, so its excess is found only while
  // counting what arrives.
  peer.reply("/seven", PeerReply{.body = "7 bytes"});
  peer.reply("/seven-chunked", PeerReply{.body = "7 bytes", .chunked = true});
  peer.reply("/five", PeerReply{.body = "5 byt"});
  const fs::path dir = work / "saves";
  const auto save = [&](const std::string& id, const std::string& path) {
    return call(id, "save_url_to_dir",
                {{"url", peer.url(path)}, {"dir", dir.string()}, {"fileName", "clip.mp4"}});
  };
  // The limit changes only after the 404 has been answered. Every save asks for clip.mp4, so the
  // one that succeeds gets that name without a number only if the failed ones gave their
  // reservations back.
  auto r = run(
      {save("404", "/missing"), await("404"), Json{{"control", "download_limit"}, {"bytes", 5}},
       save("announced", "/seven"), await("announced"), save("streamed", "/seven-chunked"),
       await("streamed"), save("within", "/five"), await("within"),
       call("http", "save_url_to_dir",
            {{"url", "http://127.0.0.1/x.mp4"}, {"dir", dir.string()}, {"fileName", "a.mp4"}})});

  EXPECT_EQ(r.answer("404")["err"], "download failed: HTTP 404");
  EXPECT_EQ(r.answer("announced")["err"], "download failed: larger than 5 bytes");
  EXPECT_EQ(r.answer("streamed")["err"], "download failed: larger than 5 bytes");
  EXPECT_EQ(r.answer("within")["ok"], (dir / "clip.mp4").string());
  EXPECT_EQ(r.answer("http")["err"], "not_https: only https URLs are allowed");
  EXPECT_EQ(entries(dir), std::vector<fs::path>{"clip.mp4"});
  EXPECT_EQ(read_file(dir / "clip.mp4"), "5 byt");
}

TEST_F(DownloadsDriver, AFailedAutoSaveKeepsWhatAnotherProgramPutUnderTheReservedName) {
  // Held by pointer so the test can destroy the peer, and so break the stalled transfers, at a
  // moment it chooses.
  auto stalling = std::make_unique<HttpsPeer>();
  stalling->reply("/stall", PeerReply{.body = "first part", .stall_body = true});
  const fs::path dir = work / "saves";
  // The two cases call for different checks at clean-up: one puts another file under the name, the
  // other keeps the same file but changes its content. Looking at the file's identity alone would
  // miss the second.
  const struct {
    const char* name;
    // What the other program does while the body is stalled.
    void (*meddle)(const fs::path& reserved);
  } cases[] = {
      // A new file under the name: its inode may be the reservation's old number.
      {"recreated.mp4",
       [](const fs::path& reserved) {
         fs::remove(reserved);
         write_file(reserved, "theirs");
       }},
      {"written-into.mp4",
       [](const fs::path& reserved) { std::ofstream(reserved, std::ios::app) << "theirs"; }},
  };
  // The stalling peer's origin is allowed here instead of the fixture peer's, and run() would not
  // return before the files could be changed.
  std::vector<Json> script = trusting(*stalling);
  for (const auto& c : cases) {
    script.push_back(
        call(c.name, "save_url_to_dir",
             {{"url", stalling->url("/stall")}, {"dir", dir.string()}, {"fileName", c.name}}));
  }
  BackgroundDriver driver(script, driver_home);
  // Each save holds its reservation and a temporary file beside it.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        // The folder may not exist yet. With an error code the iterator then equals the end,
        // giving a count of 0 instead of an exception. Two saves with two files each make 4.
        std::error_code ignored;
        return std::distance(fs::directory_iterator(dir, ignored), {}) == 4;
      },
      std::chrono::seconds(30)))
      << "the saves never reached their bodies";
  // All changes are made before the peer goes away, because losing the connection is what starts
  // the clean-up.
  for (const auto& c : cases) c.meddle(dir / c.name);
  stalling.reset();
  const auto r = driver.finish();
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.answer(c.name)["err"], "download failed: could not reach the server");
    // The appended case also reads exactly "theirs": the reservation was empty, and the partial
    // body had gone to the temporary file.
    EXPECT_EQ(read_file(dir / c.name), "theirs");
  }
  EXPECT_EQ(entries(dir), (std::vector<fs::path>{"recreated.mp4", "written-into.mp4"}));
}

TEST_F(DownloadsDriver, FetchBytesAnswersTheBodyRaw) {
  // The explicit length keeps the leading NUL, at which a plain C string would end.
  const std::string bytes("\0\x01\xff raw \r\n", 10);
  peer.reply("/raw", PeerReply{.headers = {{"Content-Type", "image/png"}}, .body = bytes});
  peer.reply("/empty", PeerReply{});
  // One byte more than the limit of 268435456.
  peer.reply("/huge", PeerReply{.announced_length = 268435457, .stall_body = true});
  const auto fetch = [](const std::string& id, const std::string& url) {
    return call(id, "fetch_bytes", {{"url", url}});
  };
  std::string plain = peer.url("/raw");
  // Swaps the five letters of "https" for "http" and leaves host, port and path as they were.
  plain.replace(0, 5, "http");
  auto r = run({fetch("raw", peer.url("/raw")), fetch("empty", peer.url("/empty")),
                fetch("http", plain), fetch("404", peer.url("/missing")),
                fetch("huge", peer.url("/huge")), fetch("other", "https://elsewhere.test/a.png")});

  EXPECT_EQ(r.answer("raw")["ok_b64"], b64_of(bytes));
  EXPECT_EQ(r.answer("empty")["ok_b64"], "");
  EXPECT_EQ(r.answer("http")["err"], "not_https: only https URLs are allowed");
  EXPECT_EQ(r.answer("404")["err"], "http: HTTP 404");
  // The peer never sends that body: answering at all shows it was not read.
  EXPECT_EQ(r.answer("huge")["err"], "too_large: larger than 268435456 bytes");
  EXPECT_EQ(r.answer("other")["err"], "host_not_allowed: host not allowed");
}

TEST_F(DownloadsDriver, TransfersThatGoQuietEndWithNothingLeftBehind) {
  // The peer holds every connection after the head and a first piece of the body.
  testing::RawHttpsPeer quiet(
      "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1000\r\n\r\nfirst",
      testing::RawHttpsPeer::Then::hold);
  // The peer announces 1000 bytes but sends only the 5 of "first", so each transfer is left
  // waiting in the middle of its body.
  const fs::path saves = work / "saves";
  const fs::path chosen = work / "chosen/a.png";
  fs::create_directories(chosen.parent_path());
  const std::string url = quiet.url("/a.png");
  auto r = testing::run_driver(
      {Json{{"control", "transport"}, {"trust_roots_file", testing::test_ca_file()}},
       call("origins", "configure_api_origins", {{"origins", Json::array({quiet.origin()})}}),
       await("origins"), Json{{"control", "idle_limit"}, {"ms", 300}},
       call("save", "save_url_to_dir",
            {{"url", url}, {"dir", saves.string()}, {"fileName", "a.png"}}),
       dialog(chosen.string()), call("download", "download_url", {{"url", url}, {"fileName", "a"}}),
       call("fetch", "fetch_bytes", {{"url", url}}),
       call("cache", "media_cache_get", {{"url", url}})},
      driver_home);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;

  // The text names the idle limit of 300 ms, which tells this ending apart from the head limit's
  // "the request timed out".
  EXPECT_EQ(r.answer("save")["err"], "download failed: no data for 300 ms");
  EXPECT_EQ(r.answer("download")["err"], "download failed: no data for 300 ms");
  EXPECT_EQ(r.answer("fetch")["err"], "timeout: no data for 300 ms");
  EXPECT_EQ(r.answer("cache")["err"], "timeout: no data for 300 ms");
  // Neither the reservation nor a temporary file outlives the answer.
  EXPECT_TRUE(fs::is_empty(saves));
  EXPECT_TRUE(fs::is_empty(chosen.parent_path()));
}

TEST_F(DownloadsDriver, HeadsThatNeverCompleteEndWithNothingLeftBehind) {
  // One peer never answers; the other sends an interim answer every 100 ms, for ever.
  using Raw = testing::RawHttpsPeer;
  Raw silent("", Raw::Then::hold);
  // An interim answer arrives about three times within the 300 ms limit. A timer restarted by
  // incoming data would never run out, so the limit has to run until the final head.
  Raw interim("", "HTTP/1.1 102 Processing\r\n\r\n", std::chrono::milliseconds(100));
  const fs::path saves = work / "saves";
  const fs::path chosen = work / "chosen";
  fs::create_directories(chosen);
  std::vector<Json> script = head_limited(Json::array({silent.origin(), interim.origin()}), 300);
  const std::pair<const char*, const Raw*> peers[] = {{"silent", &silent}, {"interim", &interim}};
  // Inside this loop `peer` is the pointer from the table and hides the fixture's own peer.
  for (const auto& [name, peer] : peers)
    push_policy_calls(script, name, peer->url("/a.png"), saves, chosen);
  auto r = testing::run_driver(script, driver_home);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;

  for (const auto& [name, peer] : peers) {
    SCOPED_TRACE(name);
    expect_head_timeouts(r, name);
  }
  // Neither a reservation nor a temporary file outlives the answers.
  EXPECT_TRUE(fs::is_empty(saves));
  EXPECT_TRUE(fs::is_empty(chosen));
}

TEST_F(DownloadsDriver, TheHeadLimitCountsOnceOverARedirectChain) {
  using namespace std::chrono_literals;
  // 1 x 1 PNG.
  const char kPng[] =
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
      "\0\0\0\nIDATx\x9c\x63\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82";
  // The picture contains NUL bytes, so its length comes from the array, less the terminator the
  // literal adds.
  const std::string png(kPng, sizeof kPng - 1);
  // Three redirects, then the picture, each answer delayed: on `slow` every answer comes within
  // the head limit but the second already ends past it; `quick` ends well within it.
  const int head_ms = 4000;
  // Each chain has four delayed answers. For `quick` they add up to 4 x 250 = 1000 ms of the 4000
  // allowed. For `slow` the first comes at 2500 ms and the second would come at 5000 ms, so a
  // limit counted afresh for each request would let it through.
  const struct Chain {
    const char* name;
    std::chrono::milliseconds hop;
    bool fits;
  } chains[] = {{"quick", 250ms, true}, {"slow", 2500ms, false}};
  // A peer each: a delayed answer holds one of a peer's few threads.
  HttpsPeer peers[std::size(chains)];
  const fs::path saves = work / "saves";
  const fs::path chosen = work / "chosen";
  fs::create_directories(chosen);
  std::vector<Json> script =
      head_limited(Json::array({peers[0].origin(), peers[1].origin()}), head_ms);
  for (std::size_t i = 0; i < std::size(chains); ++i) {
    HttpsPeer& p = peers[i];
    // The Location values are bare paths, so every hop stays on the same peer and its allowed
    // origin.
    for (const auto& [from, to] : {std::pair{"/3", "/2"}, {"/2", "/1"}, {"/1", "/a.png"}}) {
      p.reply(from,
              PeerReply{.status = 302, .headers = {{"Location", to}}, .delay_head = chains[i].hop});
    }
    p.reply("/a.png", PeerReply{.headers = {{"Content-Type", "image/png"}},
                                .body = png,
                                .delay_head = chains[i].hop});
    push_policy_calls(script, chains[i].name, p.url("/3"), saves, chosen);
  }
  auto r = testing::run_driver(script, driver_home);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;

  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.name);
    const std::string id = chain.name;
    if (chain.fits) {
      EXPECT_EQ(r.answer(id + " save")["ok"], (saves / (id + ".png")).string());
      // Either chain's download may take the first dialog answer.
      const Json downloaded = r.answer(id + " download")["ok"];
      ASSERT_TRUE(downloaded.is_string()) << r.answer(id + " download");
      // Only the folder is certain here: the file may be called quick.png or slow.png, depending
      // on which dialog answer was taken.
      EXPECT_EQ(fs::path(downloaded.get<std::string>()).parent_path(), chosen);
      EXPECT_EQ(read_file(downloaded.get<std::string>()), png);
      EXPECT_EQ(r.answer(id + " fetch")["ok_b64"], b64_of(png));
      EXPECT_EQ(r.answer(id + " cache")["ok_b64"], b64_of(png));
      // A width of 1 shows that the picture was decoded, not merely fetched.
      EXPECT_EQ(r.answer(id + " image")["ok"]["width"], 1) << r.answer(id + " image");
      continue;
    }
    expect_head_timeouts(r, id);
  }
  // The slow chain's requests ended with the limit: none reached the picture.
  EXPECT_EQ(peers[1].hits("/a.png"), 0);
}

TEST_F(DownloadsDriver, DownloadUrlSavesWhereTheDialogSaysAndRecordsIt) {
  peer.reply("/clip", PeerReply{.body = "clip body"});
  peer.reply("/broken", PeerReply{.status = 500, .body = "oops"});
  // The file exists already: a name chosen in the dialog is overwritten, unlike an auto-save,
  // which moves on to a numbered name.
  const fs::path target = write_file(work / "chosen.png", "old");
  const fs::path kept = write_file(work / "kept.png", "keep me");
  const auto download = [&](const std::string& id, const std::string& url,
                            const std::string& name) {
    return call(id, "download_url", {{"url", url}, {"fileName", name}});
  };
  // The awaits keep each dialog answer paired with its download. The ftp call stands before the
  // first answer and must not use one up.
  auto r = run({download("ftp", "ftp://127.0.0.1/a.png", "a.png"), dialog(target.string()),
                download("ok", peer.url("/clip"), "../a:b.png"), await("ok"),
                call("open", "open_path", {{"path", target.string()}}), dialog(nullptr),
                download("cancel", peer.url("/clip"), ""), await("cancel"), dialog(kept.string()),
                download("500", peer.url("/broken"), "k.png")});

  EXPECT_EQ(r.answer("ftp")["err"], "not_https: only https URLs are allowed");
  EXPECT_EQ(r.answer("ok")["ok"], target.string());
  EXPECT_EQ(read_file(target), "clip body");
  EXPECT_EQ(r.answer("open")["ok"], nullptr);
  // Cancelling the dialog is a success with a null result, not an error.
  EXPECT_EQ(r.answer("cancel")["ok"], nullptr);
  EXPECT_EQ(r.answer("500")["err"], "download failed: HTTP 500");
  // The failed download had this file as its target, so the old content must stay until a complete
  // body is there to replace it.
  EXPECT_EQ(read_file(kept), "keep me");
  EXPECT_EQ(entries(work), (std::vector<fs::path>{"chosen.png", "kept.png"}));

  // The refused URL showed no dialog; the others proposed cleaned names.
  const auto dialogs = r.host_calls("dialog");
  ASSERT_EQ(dialogs.size(), 3u);
  // From "../a:b.png" the folder part is dropped and the colon becomes an underscore.
  EXPECT_EQ(dialogs[0]["args"][0], "a_b.png");
  // The empty name falls back to a default.
  EXPECT_EQ(dialogs[1]["args"][0], "velmo");
}

TEST_F(DownloadsDriver, SkillSourcesComeOnlyFromTheCodeHostingHosts) {
  // The peer always sends some content type; a missing one is the predicate's own unit case.
  HttpsPeer hosting(HttpsPeer::Options{.dns_names = {"raw.githubusercontent.com"}});
  // The accepted rows show that letter case, parameters and surrounding spaces do not matter and
  // that a +json suffix counts. The json5 row shows that beginning with application/json is not
  // enough.
  const struct {
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool accepted;
  } cases[] = {
      {"/markdown", {{"Content-Type", "Text/Markdown; charset=x"}}, true},
      {"/vnd", {{"Content-Type", "application/vnd.x+json"}}, true},
      {"/json", {{"Content-Type", " application/json ;q=1"}}, true},
      {"/octet", {{"Content-Type", "application/octet-stream"}}, false},
      {"/json5", {{"Content-Type", "application/json5"}}, false},
  };
  std::vector<Json> script;
  for (const auto& c : cases) {
    // \xC3 opens a two-byte UTF-8 sequence, but \x28 is an ordinary "(" and cannot continue it.
    // The accepted answers therefore hold U+FFFD followed by "(".
    hosting.reply(c.path, PeerReply{.headers = c.headers, .body = "# skill \xC3\x28"});
    script.push_back(call(c.path, "fetch_skill_source",
                          {{"url", std::string("https://raw.githubusercontent.com") + c.path}}));
  }
  // This peer's origin is the configured API origin and its content type is a text one, so the
  // refusal can come only from the host: being allowed for media does not carry over to skill
  // sources.
  peer.reply("/skill.md", PeerReply{.headers = {{"Content-Type", "text/plain"}}, .body = "x"});
  script.push_back(call("media", "fetch_skill_source", {{"url", peer.url("/skill.md")}}));
  script.push_back(
      call("404", "fetch_skill_source", {{"url", "https://raw.githubusercontent.com/missing"}}));
  // Sends port 443 of the public name to the loopback peer, so the URLs need no port and nothing
  // leaves the machine.
  auto r = run(std::move(script),
               {"raw.githubusercontent.com:443:127.0.0.1:" + std::to_string(hosting.port())});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.accepted) {
      EXPECT_EQ(r.answer(c.path)["ok"], "# skill \xEF\xBF\xBD(");
    } else {
      EXPECT_EQ(r.answer(c.path)["err"],
                error_record("bad_content_type", "unexpected content type"));
    }
  }
  EXPECT_EQ(r.answer("media")["err"], error_record("host_not_allowed", "host not allowed"));
  // An HTTP failure carries the numeric status as a third field, which the other refusals do not
  // have.
  EXPECT_EQ(r.answer("404")["err"],
            (Json{{"code", "http"}, {"message", "HTTP 404"}, {"status", 404}}));
}

}  // namespace
}  // namespace velmo
