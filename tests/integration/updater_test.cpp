// The updater against loopback feeds over HTTPS (test CA), with packages signed by minisign.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/http/http.h"
#include "config/app_context.h"
#include "config/version.h"
#include "hosted_app.h"
#include "https_peer.h"
#include "minisign_keys.h"
#include "scoped_environment.h"
#include "updater/updater.h"

namespace velmo {
namespace {

using core::Json;
using testing::HttpsPeer;
using testing::PeerReply;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the endpoint template expands to: target linux, arch x86_64, current version 0.1.11. It has
// to follow the program's version, or the scripted replies are not found.
constexpr const char* kBackendPath = "/v2/client-releases/desktop/linux/x86_64/0.1.11";

// This process's open files inside `folder`, those without a name included.
int open_files_in(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // An entry that cannot be read as a link is skipped. The slash at the end leaves out the
    // folder itself and siblings whose names merely begin the same; a deleted file's link still
    // starts with its old path, so it counts.
    if (!ec && target.string().starts_with(folder.string() + "/")) ++count;
  }
  return count;
}

std::string file_text(int fd) {
  std::string out;
  char buffer[65536];
  for (off_t at = 0;;) {
    // pread takes its own offset, so the text is read from the start wherever the writer left the
    // descriptor, and that position stays as it was. A read error ends the loop like the end of
    // the file and shows up as a shorter text.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

PeerReply json_reply(const Json& body) {
  return PeerReply{
      .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// A valid manifest whose ignored member nests far past the reader's bound (about 400 KB).
PeerReply deep_reply() {
  constexpr std::size_t kDepth = 200'000;
  PeerReply reply = json_reply(Json::object());
  // Written as text, so no Json value of this depth has to be built or freed here. The version,
  // url and signature are present, which leaves the nesting as the reason for a refusal.
  reply.body = R"({"version":"0.2.0","url":"https://127.0.0.1/p","signature":"s","x":)" +
               std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  return reply;
}

PeerReply nul_reply(const Json& manifest) {
  PeerReply reply = json_reply(manifest);
  // The length 16 is given because the text starts with a NUL: taken as a plain C string it would
  // be empty and add nothing. A reader that stops at the NUL would accept the manifest before it.
  reply.body += std::string("\0 ]] not json {{", 16);
  return reply;
}

// Tests script a feed and a package on a loopback peer, then run the updater's two halves: check()
// turns a manifest into an offered update, an empty result or an error, and download_update turns
// an update's package into an open, verified file. Tests that count hits, stall or delay mostly
// use peers of their own. Both halves trust the test CA through the overrides set here.
class UpdaterFeeds : public ::testing::Test {
 protected:
  void SetUp() override { backend::http::set_transport_overrides({testing::test_ca_pem(), {}}); }
  void TearDown() override { backend::http::set_transport_overrides({}); }

  // The first endpoint is the caller's; the second, the fallback, is on the fixture's own peer, so
  // a test with a separate peer for both has to build its settings itself.
  updater::UpdaterSettings settings(std::string first) const {
    return {{std::move(first), peer.url("/desktop/latest.json")}, keys.pubkey_b64()};
  }
  updater::UpdaterSettings settings() const {
    return settings(
        peer.url("/v2/client-releases/desktop/{{target}}/{{arch}}/{{current_version}}"));
  }
  // The parameter hides the member `package`: here it is the path on the peer, not the bytes. The
  // signature is that of the member's bytes, so a package served with other contents does not
  // verify.
  Json manifest(const std::string& version, const std::string& package = "pkg") {
    return Json{{"version", version},
                {"notes", "notes of " + version},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms",
                 {{"linux-x86_64", {{"url", peer.url("/" + package)}, {"signature", signature}}}}}};
  }
  auto check(const updater::UpdaterSettings& s, updater::CheckOptions options = {}) {
    // Replaces a timeout set by the caller. The limits in the options are left alone, and tests
    // that need a short wait set those.
    options.timeout = 30s;
    return updater::check_for_update(s, config::kProgramVersion, options);
  }

  // Fills in the package alone, for downloads that need no check before them.
  updater::Update update_of(const std::string& path, const std::string& signature_b64) const {
    updater::Update update;
    update.package = {peer.url(path), signature_b64};
    return update;
  }

  testing::TempHome home;
  // Direct calls pass this folder in; the hosted app arrives at the same one by itself, which
  // HostCommandsKeepVerifiedBytesWithTheirUpdate relies on. It is built from `home`, so it must
  // stay declared after it.
  const fs::path package_folder = home.path() / ".cache/ai.tarnex.velmo/updates";
  HttpsPeer peer;
  testing::MinisignKeys keys;
  std::string package = "!<arch>\ndebian-binary   a Debian package stand-in";
  // Initialised from `keys` and `package`, so both have to be declared above it.
  std::string signature = keys.sign_b64(package);
};

TEST_F(UpdaterFeeds, AsksTheFeedsInOrderWithThePrecedenceOfErrors) {
  const auto unreachable = "https://127.0.0.1:" + std::to_string(testing::closed_port()) + "/feed";
  struct Case {
    const char* name;
    std::optional<PeerReply> first;  // none: the first endpoint cannot be reached
    PeerReply second;
    int second_hits;
    const char* outcome;  // "null", "offered", or the start of the error
  };
  // The rule behind the table: 204 is a final "no update", and a 200 body that cannot be read as
  // JSON is a final error. A 404, a 500, a failed connection or a manifest lacking a field moves
  // on to the next endpoint. If none offers a manifest, the last remembered error is reported; a
  // 404 leaves none, so two of them give the general message.
  const Case cases[] = {
      {"204 ends the check", PeerReply{.status = 204}, json_reply(manifest("0.2.0")), 0, "null"},
      {"404 then newer", PeerReply{.status = 404}, json_reply(manifest("0.1.12")), 1, "offered"},
      {"500 then newer", PeerReply{.status = 500}, json_reply(manifest("0.1.12")), 1, "offered"},
      {"unreachable then 404", std::nullopt, PeerReply{.status = 404}, 1, "127.0.0.1"},
      {"404, 404", PeerReply{.status = 404}, PeerReply{.status = 404}, 1,
       "Could not fetch a valid release JSON from the remote"},
      {"not JSON fails at once", PeerReply{.status = 200, .body = "<html>"},
       json_reply(manifest("0.2.0")), 0, "the updater response from "},
      {"a member nested past the bound fails at once", deep_reply(), json_reply(manifest("0.2.0")),
       0, "the updater response from "},
      {"a NUL byte and more after the manifest fails at once", nul_reply(manifest("0.2.0")),
       json_reply(manifest("0.2.0")), 0, "the updater response from "},
      {"no version, then no url", json_reply(Json{{"notes", "x"}}),
       json_reply(Json{{"version", "0.2.0"}, {"signature", "s"}}), 1,
       "the `url` field was not set on the updater response"},
      {"no version, then newer", json_reply(Json{{"notes", "x"}}), json_reply(manifest("0.2.0")), 1,
       "offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer per case starts the hit counts at zero and carries no reply over from the case
    // before.
    HttpsPeer feeds;
    if (c.first) feeds.reply(kBackendPath, *c.first);
    feeds.reply("/desktop/latest.json", c.second);
    const updater::UpdaterSettings s{
        {c.first ? feeds.url("/v2/client-releases/desktop/{{target}}/{{arch}}/{{current_version}}")
                 : unreachable,
         feeds.url("/desktop/latest.json")},
        keys.pubkey_b64()};
    auto result = check(s);
    // Tells a check that stopped at the first endpoint from one that went on, which the outcome
    // alone may not show.
    EXPECT_EQ(feeds.hits("/desktop/latest.json"), c.second_hits);
    const std::string outcome = c.outcome;
    // The result has two layers: the outer one holds an error or an answer, the inner one is empty
    // when there is no update to offer.
    if (outcome == "null") {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_FALSE(result->has_value());
    } else if (outcome == "offered") {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(result->has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().find(outcome), std::string::npos) << result.error();
    }
  }
}

TEST_F(UpdaterFeeds, SendsTheHeadersAndPlaceholders) {
  peer.reply(kBackendPath, json_reply(manifest("0.1.12")));
  updater::CheckOptions options;
  options.headers = {{"x-velmo-install-bucket", "42"}};
  auto found = check(settings(), options);
  // The second half of the condition matters as well: an empty answer is no error, but
  // dereferencing it below would be undefined.
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "null" : found.error());
  const auto seen = peer.last_request(kBackendPath);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->header("x-velmo-install-bucket"), "42");
  EXPECT_EQ(seen->header("accept"), "application/json");
  EXPECT_EQ(seen->header("user-agent"), std::string(config::kUserAgent));
  const updater::Update& u = **found;
  EXPECT_EQ(u.version, "0.1.12");
  EXPECT_EQ(u.current_version, "0.1.11");
  EXPECT_EQ(u.date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(u.body, "notes of 0.1.12");
  EXPECT_EQ(u.package.url, peer.url("/pkg"));

  // An "Accept" of the caller's own is kept; "target" replaces the system's name.
  peer.reply("/v2/client-releases/desktop/other/x86_64/0.1.11", PeerReply{.status = 204});
  // The name is in capitals on purpose: it must be recognised as Accept whatever its case, so that
  // the default is not sent in its place.
  options.headers = {{"ACCEPT", "text/plain"}};
  options.target = "other";
  ASSERT_TRUE(check(settings(), options).has_value());
  EXPECT_EQ(peer.last_request("/v2/client-releases/desktop/other/x86_64/0.1.11")->header("accept"),
            "text/plain");
}

TEST_F(UpdaterFeeds, OffersOnlyNewerVersions) {
  struct Case {
    const char* version;
    bool offered;
  };
  // The running version is 0.1.11. A leading "v" is ignored; 0.1.11-beta.1 ranks below 0.1.11
  // because a pre-release comes before its release, while 0.1.12-beta.1 is already above it. The
  // same version is not an offer.
  for (const auto& c : {Case{"v0.1.12", true}, Case{"0.1.11", false}, Case{"0.1.11-beta.1", false},
                        Case{"0.1.12-beta.1", true}, Case{"0.1.10", false}}) {
    peer.reply(kBackendPath, json_reply(manifest(c.version)));
    auto found = check(settings());
    ASSERT_TRUE(found.has_value()) << c.version << ": " << found.error();
    EXPECT_EQ(found->has_value(), c.offered) << c.version;
  }
  // A manifest without a package for this platform fails whatever its version.
  peer.reply(
      kBackendPath,
      json_reply(Json{{"version", "0.1.0"},
                      {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}}));
  auto missing = check(settings());
  ASSERT_FALSE(missing.has_value());
  // Version 0.1.0 is older than the running one and would otherwise give an empty answer, so the
  // error shows that the platform is looked up first.
  EXPECT_TRUE(missing.error().starts_with("None of the fallback platforms")) << missing.error();
}

TEST_F(UpdaterFeeds, AManifestIsCappedInSizeAndBoundedInTime) {
  // What must arrive gets a limit no loaded machine (sanitizers) reaches; only the stall that
  // must end has a short one.
  const backend::ApiAnswerLimits limits{.max_body = 1000, .head_timeout = 60s, .idle_timeout = 60s};
  // The idle limit is left at its default, since the head is what this case waits for.
  const backend::ApiAnswerLimits no_head{.max_body = 1000, .head_timeout = 700ms};
  const backend::ApiAnswerLimits stopped_body{
      .max_body = 1000, .head_timeout = 60s, .idle_timeout = 1s};
  // A manifest of exactly the limit still reads.
  Json exact = manifest("0.1.12");
  exact["notes"] = "";
  // The manifest's length varies with the port and the signature, so the padding is measured: if
  // it takes 600 bytes with empty notes, 400 letters are added. "n" needs no escaping and counts
  // as one byte. The rest must stay under 1000 bytes, or the unsigned difference wraps around.
  exact["notes"] = std::string(limits.max_body - exact.dump().size(), 'n');
  ASSERT_EQ(exact.dump().size(), limits.max_body);
  struct Case {
    const char* name;
    PeerReply first;
    const char* outcome;  // "offered", or the end of the error
    backend::ApiAnswerLimits limits;
  };
  // The two oversized answers are caught at different points: 1001 bytes are announced up front,
  // while a chunked answer has no length and has to be counted as it arrives. The body that stops
  // delivers 11 of 100 announced bytes, so its head is complete and the idle limit has to end it.
  const Case cases[] = {
      {"exactly the limit", json_reply(exact), "offered", limits},
      {"announced beyond the limit", PeerReply{.generated_bytes = 1001},
       "is larger than the limit of 1000 bytes", limits},
      {"sent beyond the limit", PeerReply{.chunked = true, .generated_bytes = 5000},
       "is larger than the limit of 1000 bytes", limits},
      {"a head that never comes", PeerReply{.stall_head = true},
       "timed out: no answer within 700 ms", no_head},
      {"a body that stops",
       PeerReply{.body = "{\"version\":", .announced_length = 100, .stall_body = true},
       "timed out: no data for 1 s", stopped_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A peer of its own: a stall holds one of the peer's threads until it stops.
    HttpsPeer feeds;
    feeds.reply(kBackendPath, c.first);
    // A 404 leaves no error of its own, so what the check reports is still the first endpoint's.
    feeds.reply("/desktop/latest.json", PeerReply{.status = 404});
    const updater::UpdaterSettings s{
        {feeds.url("/v2/client-releases/desktop/{{target}}/{{arch}}/{{current_version}}"),
         feeds.url("/desktop/latest.json")},
        keys.pubkey_b64()};
    updater::CheckOptions options;
    options.limits = c.limits;
    auto result = check(s, options);
    if (std::string(c.outcome) == "offered") {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(result->has_value());
      continue;
    }
    // Remembered as the endpoint's error: the next endpoint is still asked.
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().ends_with(c.outcome)) << result.error();
    // The origin in the text says which endpoint failed.
    EXPECT_NE(result.error().find(feeds.origin()), std::string::npos) << result.error();
    EXPECT_EQ(feeds.hits("/desktop/latest.json"), 1);
  }
}

TEST_F(UpdaterFeeds, TheHeadLimitCountsOnceOverTheFeedsRedirects) {
  // Three redirects, then the manifest, each answer delayed: on the slow feed every answer comes
  // within the head limit but the second already ends past it; the quick one ends well within it.
  const struct {
    const char* name;
    std::chrono::milliseconds hop;
    // Whether the manifest arrives in time. With a limit of 4 s, the quick chain needs 4 x 250 ms
    // = 1 s; on the slow one an answer takes 2.5 s, within the limit by itself, but the second
    // ends at 5 s.
    bool fits;
  } chains[] = {{"quick", 250ms, true}, {"slow", 2500ms, false}};
  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.name);
    // A peer of its own: a delayed answer holds one of the peer's threads.
    HttpsPeer feeds;
    // The numbered paths count the redirects still to come: the backend path leads to /2, then /1,
    // then the manifest.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{kBackendPath, "/2"},
                                   {"/2", "/1"},
                                   {"/1", "/feed.json"}}) {
      feeds.reply(from,
                  PeerReply{.status = 302, .headers = {{"Location", to}}, .delay_head = chain.hop});
    }
    PeerReply feed = json_reply(manifest("0.1.12"));
    feed.delay_head = chain.hop;
    feeds.reply("/feed.json", feed);
    updater::CheckOptions options;
    // Well below the 30 s that check() sets for the whole request, so in the slow chain this limit
    // is the one that ends it.
    options.limits.head_timeout = 4s;
    auto result = check(
        settings(feeds.url("/v2/client-releases/desktop/{{target}}/{{arch}}/{{current_version}}")),
        options);
    if (chain.fits) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(result->has_value());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().ends_with("timed out: no answer within 4 s")) << result.error();
    // The time ran out at the second redirect, so the manifest was not requested; a limit
    // restarted at each hop would have reached it.
    EXPECT_EQ(feeds.hits("/feed.json"), 0);
  }
}

TEST_F(UpdaterFeeds, DownloadStreamsEventsAndVerifies) {
  // Large enough that the body is unlikely to arrive in one read, which gives the sum of the
  // progress events something to add up.
  const std::string big(300'000, 'p');
  const std::string big_package = "!<arch>\n" + big;
  struct Case {
    const char* name;
    PeerReply reply;
    std::string signature;
    std::string error;  // empty: verified
  };
  // One byte differs and the length stays the same, so the signature has to catch it, not a size
  // check.
  const std::string tampered = package.substr(0, package.size() - 1) + "X";
  // The second argument of sign_b64 selects the legacy form of signature. Both forms are tried
  // with a good and with a tampered package, since they are verified over different input: the
  // data itself or its hash.
  const Case cases[] = {
      {"prehashed", PeerReply{.body = big_package}, keys.sign_b64(big_package), ""},
      {"legacy, chunked",
       PeerReply{.chunked = true, .pieces = {package.substr(0, 5), package.substr(5)}},
       keys.sign_b64(package, true), ""},
      {"tampered package", PeerReply{.body = tampered}, signature,
       "the signature does not match the data"},
      {"tampered, legacy", PeerReply{.body = tampered}, keys.sign_b64(package, true),
       "the signature does not match the data"},
      {"status", PeerReply{.status = 403}, signature, "Download request failed with status: 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reply("/pkg", c.reply);
    std::vector<Json> events;
    auto file = updater::download_update(
        settings(), update_of("/pkg", c.signature), {.headers = {{"x-h", "1"}}, .timeout = 30s},
        [&](const Json& m) { events.push_back(m); }, package_folder);
    // Checked ahead of the outcome, so the headers are pinned for the failing cases too.
    EXPECT_EQ(peer.last_request("/pkg")->header("accept"), "application/octet-stream");
    EXPECT_EQ(peer.last_request("/pkg")->header("x-h"), "1");
    if (!c.error.empty()) {
      ASSERT_FALSE(file.has_value());
      EXPECT_NE(file.error().find(c.error), std::string::npos) << file.error();
      // A refused download must not keep its unverified bytes open: the file is already closed
      // when the error is returned.
      EXPECT_EQ(open_files_in(package_folder), 0);
      continue;
    }
    ASSERT_TRUE(file.has_value()) << file.error();
    // The chunked case sends its bytes as pieces and leaves `body` empty; the pieces join to the
    // fixture's package.
    const std::string body = c.reply.chunked ? package : c.reply.body;
    EXPECT_EQ(file->size, body.size());
    EXPECT_EQ(file_text(file->fd.get()), body);
    // The smallest valid run is Started, one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    // A chunked answer announces no length, so the page gets null rather than 0 or a guess.
    EXPECT_EQ(events.front()["data"]["contentLength"],
              c.reply.chunked ? Json(nullptr) : Json(body.size()));
    std::size_t sum = 0;
    // Skips the first and the last event. How the bytes are split over the progress events is not
    // fixed, so their sum is compared with the body.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      sum += events[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(sum, body.size());
    EXPECT_EQ(events.back(), Json({{"event", "Finished"}}));
  }
}

TEST_F(UpdaterFeeds, ASignatureThatCannotVerifyIsRefusedBeforeThePackageIsAsked) {
  testing::MinisignKeys other;
  peer.reply("/pkg", PeerReply{.body = package});
  // Refusals that need nothing but the signature text and the configured key: a signature made
  // with another key, text that is not base64, and base64 that decodes to one line where four are
  // needed.
  const std::pair<std::string, std::string> cases[] = {
      {other.sign_b64(package), "not with the trusted key " /* then the key id */},
      {"%%%", "the update signature is invalid base64"},
      {testing::base64_of("untrusted comment: x\n"), "a signature has four lines"},
  };
  for (const auto& [signature_b64, error] : cases) {
    SCOPED_TRACE(error);
    auto file = updater::download_update(
        settings(), update_of("/pkg", signature_b64), {}, [](const Json&) {}, package_folder);
    ASSERT_FALSE(file.has_value());
    EXPECT_NE(file.error().find(error), std::string::npos) << file.error();
  }
  // The count covers all three cases: the signature is read before a request is made, so a package
  // that could not verify costs no download.
  EXPECT_EQ(peer.hits("/pkg"), 0);
}

TEST_F(UpdaterFeeds, ThePackageIsAPrivateFileWithoutANameInTheCacheFolder) {
  peer.reply("/pkg", PeerReply{.body = package});
  auto file = updater::download_update(
      settings(), update_of("/pkg", signature), {}, [](const Json&) {}, package_folder);
  ASSERT_TRUE(file.has_value()) << file.error();
  struct stat info {};
  // The file has no name to look up, so its mode and link count are read through the descriptor.
  ASSERT_EQ(::fstat(file->fd.get(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_nlink, 0u);  // nothing of it outlives the process
  // One open file in a folder that lists as empty: the descriptor is the one way to the bytes.
  EXPECT_EQ(open_files_in(package_folder), 1);
  EXPECT_TRUE(fs::is_empty(package_folder));
  // `info` is reused: from here on it describes the folder, not the package.
  ASSERT_EQ(::stat(package_folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(file_text(file->fd.get()), package);
  // Closing the last descriptor of an unlinked file is what frees it; no clean-up by name is
  // needed.
  file->fd.reset();
  EXPECT_EQ(open_files_in(package_folder), 0);
}

// Something else at the package folder's name is replaced by a private folder of the program's
// own; nothing reaches what a link there names.
TEST_F(UpdaterFeeds, ALinkOrFileAtThePackageFolderIsReplacedByAFolderOfItsOwn) {
  peer.reply("/pkg", PeerReply{.body = package});
  const fs::path outside = home.path() / "Documents";
  fs::create_directories(outside);
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a link to a folder", [&] { fs::create_directory_symlink(outside, package_folder); }},
      {"a file", [&] { std::ofstream(package_folder) << "in the way"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(package_folder.parent_path());
    // Clears what the pass before left, or planting would fail on an existing name. A link is
    // removed itself, without touching the folder it names.
    fs::remove_all(package_folder);
    c.plant();
    auto file = updater::download_update(
        settings(), update_of("/pkg", signature), {}, [](const Json&) {}, package_folder);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file_text(file->fd.get()), package);
    // symlink_status does not follow links, so a planted link that had stayed in place would not
    // pass as a folder here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(package_folder)));
    EXPECT_EQ(fs::symlink_status(package_folder).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(open_files_in(package_folder), 1);
    // The links in /proc show resolved paths, so a file created through the planted link would be
    // counted under `outside`. Being nameless it would not show in the emptiness check, which is
    // why both are made.
    EXPECT_EQ(open_files_in(outside), 0);
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

TEST_F(UpdaterFeeds, AStalledPackagePeerEndsTheDownload) {
  // First a peer that sends no head, then one that sends ten bytes of the announced size and goes
  // silent. The three arrays run in parallel and are matched by index.
  const PeerReply stalls[] = {
      PeerReply{.stall_head = true},
      PeerReply{
          .body = package.substr(0, 10), .announced_length = package.size(), .stall_body = true},
  };
  const char* errors[] = {"timed out: no answer within 500 ms", "timed out: no data for 5 s"};
  // One limit holds the head and the body: where the head must come, one a loaded machine keeps.
  const std::chrono::milliseconds idle[] = {500ms, 5s};
  for (std::size_t i = 0; i < std::size(stalls); ++i) {
    SCOPED_TRACE(errors[i]);
    HttpsPeer stalled;
    stalled.reply("/pkg", stalls[i]);
    updater::Update update;
    update.package = {stalled.url("/pkg"), signature};
    updater::DownloadOptions options;
    // The same limit is reported with different words: "no answer" while the head is awaited, "no
    // data" once the body has begun.
    options.idle_timeout = idle[i];
    auto file = updater::download_update(
        settings(), update, options, [](const Json&) {}, package_folder);
    ASSERT_FALSE(file.has_value());
    EXPECT_TRUE(file.error().ends_with(errors[i])) << file.error();
    // The second stall had already delivered part of the package, and that part must be given up
    // with the error.
    EXPECT_EQ(open_files_in(package_folder), 0);
  }
}

TEST_F(UpdaterFeeds, APackageUrlThatIsNotHttpsIsRefusedUnasked) {
  // Without TLS the peer's URL is plain http. The peer would serve the package, so the refusal
  // comes from the scheme and not from a failed connection.
  HttpsPeer plain(HttpsPeer::Options{.tls = false});
  plain.reply("/pkg", PeerReply{.body = package});
  updater::Update update;
  update.package = {plain.url("/pkg"), signature};
  auto file = updater::download_update(
      settings(), update, {}, [](const Json&) {}, package_folder);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(),
            "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_EQ(plain.hits("/pkg"), 0);
}

TEST_F(UpdaterFeeds, NoProxyOfTheEnvironmentSeesAFeedOrAPackage) {
  peer.reply(kBackendPath, json_reply(manifest("0.1.12")));
  peer.reply("/pkg", PeerReply{.body = package});
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    // A proxy that takes connections and never answers: a request through it could only time out.
    testing::SilentListener proxy;
    // The proxy variables are cleared first, so that one set on the machine running the tests
    // cannot take part: each pass has exactly the variable under test.
    testing::ScopedEnvironment environment({{"https_proxy", std::nullopt},
                                            {"HTTPS_PROXY", std::nullopt},
                                            {"all_proxy", std::nullopt},
                                            {"ALL_PROXY", std::nullopt},
                                            {"no_proxy", std::nullopt},
                                            {"NO_PROXY", std::nullopt}});
    environment.set(variable, "http://127.0.0.1:" + std::to_string(proxy.port()));
    updater::CheckOptions options;
    // A request caught by the silent proxy fails after 5 s, instead of holding the test for the
    // longer default or the 30 s of check().
    options.limits.head_timeout = 5s;
    auto found = check(settings(), options);
    ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "null" : found.error());
    updater::DownloadOptions download;
    download.idle_timeout = 5s;
    auto file = updater::download_update(
        settings(), **found, download, [](const Json&) {}, package_folder);
    ASSERT_TRUE(file.has_value()) << file.error();
    // The successful results above do not suffice: a request that tried the proxy and then went
    // direct would succeed too, but would leave a connection here.
    EXPECT_EQ(proxy.connections(), 0);
  }
}

// The page's calls: check, download, install, and the resource kinds they hand around.
TEST_F(UpdaterFeeds, HostCommandsKeepVerifiedBytesWithTheirUpdate) {
  // The program's configuration with this fixture's feeds and key as the updater's entry.
  testing::HostedApp hosted([this](config::FrontendAssets assets) {
    // The generated context is kept and just its updater entry replaced. If generating it failed,
    // the error is passed on as it is.
    auto context = config::generate_app_context(std::move(assets));
    const auto feeds = settings();
    if (context) {
      context->config.plugin_settings["updater"] =
          Json{{"endpoints", feeds.endpoints}, {"pubkey", feeds.pubkey}};
    }
    return context;
  });
  peer.reply(kBackendPath, json_reply(manifest("0.1.12")));
  peer.reply("/pkg", PeerReply{.body = package});

  const auto offered =
      hosted.invoke("plugin:updater|check",
                    {{"timeout", 30000},
                     {"headers", Json::array({Json::array({"x-velmo-install-bucket", "7"})})}});
  ASSERT_TRUE(offered.ok()) << offered.value.dump();
  EXPECT_EQ(offered.value["version"], "0.1.12");
  EXPECT_EQ(offered.value["currentVersion"], "0.1.11");
  EXPECT_EQ(offered.value["rawJson"]["version"], "0.1.12");
  // The number under which the host keeps this update; the calls below name the update by it.
  const auto rid = offered.value["rid"];

  // Taken before the download and read after it, once the command's answer has arrived.
  auto events = hosted.channel("c1");
  const auto downloaded =
      hosted.invoke("plugin:updater|download", {{"onEvent", {{"__channel", "c1"}}}, {"rid", rid}});
  ASSERT_TRUE(downloaded.ok()) << downloaded.value.dump();
  const auto messages = events->snapshot();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), Json({{"event", "Finished"}}));
  // Kept as one file in the user's cache folder, not in memory.
  EXPECT_EQ(open_files_in(package_folder), 1);

  // The update's own number is not a package, and a package answers only for its update.
  const auto as_bytes =
      hosted.invoke("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", rid}});
  ASSERT_TRUE(as_bytes.err());
  EXPECT_NE(as_bytes.value.get<std::string>().find("does not hold the verified download"),
            std::string::npos);
  // The bytes are genuine, but 999 is not the update they were downloaded for.
  const auto other_update =
      hosted.invoke("plugin:updater|install", {{"updateRid", 999}, {"bytesRid", downloaded.value}});
  ASSERT_TRUE(other_update.err());

  // The verified Debian package cannot be installed from here: a clear error, not a success.
  const auto installed =
      hosted.invoke("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", downloaded.value}});
  ASSERT_TRUE(installed.err());
  EXPECT_NE(installed.value.get<std::string>().find("not supported on Linux"), std::string::npos);
  // The attempt drops the package.
  EXPECT_EQ(open_files_in(package_folder), 0);
  // The same call as before now fails earlier, because its package is gone.
  const auto again =
      hosted.invoke("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", downloaded.value}});
  ASSERT_TRUE(again.err());
  EXPECT_NE(again.value.get<std::string>().find("does not hold the verified download"),
            std::string::npos);

  const auto missing = hosted.invoke("plugin:updater|download", {{"rid", rid}});
  ASSERT_TRUE(missing.err());
  EXPECT_EQ(missing.value, "command download missing required key onEvent");

  // A tampered package leaves nothing to install.
  peer.reply("/pkg", PeerReply{.body = package + "x"});
  // The update's number is still valid after the failed install; only the bytes were dropped. One
  // byte appended to the package is enough for the signature to fail.
  const auto refused = hosted.invoke("plugin:updater|download_and_install",
                                     {{"onEvent", {{"__channel", "c2"}}}, {"rid", rid}});
  ASSERT_TRUE(refused.err());
  EXPECT_EQ(refused.value, "the signature does not match the data");
  EXPECT_EQ(open_files_in(package_folder), 0);
}

TEST(ProcessCommands, ExitAndRestartReachTheProcessPort) {
  struct Case {
    const char* command;
    Json args;
    const char* call;
  };
  // Both commands are checked by the call that the host's process port logs, so the test process
  // itself keeps running.
  for (const auto& c : {Case{"plugin:process|exit", {{"code", 3}}, "exit"},
                        Case{"plugin:process|restart", Json::object(), "restart"}}) {
    // A new app per command, so the last logged call can only come from this one.
    testing::HostedApp hosted;
    EXPECT_TRUE(hosted.invoke(c.command, c.args).ok()) << c.command;
    const auto calls = hosted.host().log().calls_of("process");
    ASSERT_FALSE(calls.empty()) << c.command;
    EXPECT_EQ(calls.back().call, c.call);
  }
  testing::HostedApp hosted;
  // A string that looks like a number is refused, not converted, so a wrong type does not end the
  // program with a guessed code.
  EXPECT_EQ(hosted.invoke("plugin:process|exit", {{"code", "0"}}).value,
            "invalid args `code` for command `exit`: expected an integer");
}

}  // namespace
}  // namespace velmo
