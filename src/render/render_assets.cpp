/*
 * Turns the library media named by an export's timeline into local files that the timeline then
 * refers to. Control runs through prepare_library_media: collect the distinct sources, post them
 * to the backend for a render plan, check that plan against the request, download its assets into
 * a private job folder, and rewrite the snapshot last. A guard thread watches for cancellation and
 * a deadline during each network phase, and its verdict takes precedence over the transfer error
 * it causes. The folder belongs to a shared removal object, so a failure after its creation
 * deletes it again.
 */
#include "render/render_assets.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <tuple>

#include "backend/api_request.h"
#include "backend/http/http.h"
#include "core/os.h"
#include "core/own_files.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace velmo::render {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::string_view kTimedOut = "Library media preparation timed out. Please try again.";
constexpr std::string_view kTransportFailed =
    "Library media could not be downloaded. Please try again.";
// States MAX_FILE_BYTES and MAX_TOTAL_BYTES in words (536870912 is 512 x 1024 x 1024), so the text
// has to change along with those limits.
constexpr std::string_view kOverLimit =
    "Export media exceeds the local preparation limit (512 MB per file, 4 GB total).";
constexpr std::string_view kFileNotDownloaded =
    "A library media file could not be downloaded. Please try again.";
constexpr std::string_view kIncomplete =
    "A library media download was incomplete. Please try again.";
constexpr std::string_view kPlanPath = "/v1/assets/render-plan";

// Compared exactly, so only these lower-case spellings pass. The extension becomes part of a local
// file name, and a fixed list keeps separators and other odd characters out of it.
constexpr std::array<std::string_view, 14> kExtensions = {"png",  "jpg",  "gif",  "mp4", "mov",
                                                          "wav",  "mp3",  "m4a",  "ogg", "jpeg",
                                                          "webp", "avif", "webm", "flac"};

std::string text(std::string_view s) {
  return std::string(s);
}

// A layer of another type, or one whose type is missing or not a string, is skipped without error;
// its children are still walked.
bool is_library_layer(const Json& layer) {
  if (!layer.is_object()) return false;
  auto type = layer.find("type");
  if (type == layer.end() || !type->is_string()) return false;
  const auto& word = type->get_ref<const std::string&>();
  return word == "video" || word == "image" || word == "sound";
}

// The walk shared by collecting and rewriting: checks the limits and hands every library layer
// to `visit`, a layer before its children.
template <class LayerList, class Visit>
std::optional<std::string> walk_layers(LayerList& layers, std::size_t depth, std::size_t& counter,
                                       Visit& visit) {
  // The top list is depth 0, so lists at depths 0 to 12 pass and one at 13 is refused, even when
  // it is empty.
  if (depth > MAX_LAYER_DEPTH) return text("Timeline nesting exceeds 12 levels.");
  if (!layers.is_array()) return text("Invalid timeline layers");
  for (auto& layer : layers) {
    // The counter is shared by the whole recursion and includes layers that are not library media
    // or not even objects. The 1000th layer passes and the next one fails.
    if (++counter > MAX_LAYERS) return text("Timeline exceeds 1000 layers.");
    if (is_library_layer(layer)) {
      if (auto failed = visit(layer)) return failed;
    }
    if (layer.is_object()) {
      auto children = layer.find("children");
      // A "children" member that is present but not an array, null included, fails the walk in the
      // nested call.
      if (children != layer.end()) {
        if (auto failed = walk_layers(*children, depth + 1, counter, visit)) return failed;
      }
    }
  }
  return std::nullopt;
}

bool is_asset_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::expected<PlanAsset, std::string> read_plan_asset(const Json& value) {
  // In the order of the array form.
  static constexpr core::RecordKeys<4> kKeys = {"id", "source", "url", "extension"};
  auto members = core::read_record_or_array(value, kKeys);
  if (!members) return std::unexpected(std::move(members.error()));
  const auto [id, source, url, extension] = *members;
  PlanAsset asset;
  // Checked in this order, so an asset with several bad members reports the first of them.
  const std::tuple<const Json*, std::string_view, std::string*> fields[] = {
      {id, "id", &asset.id},
      {source, "source", &asset.source},
      {url, "url", &asset.url},
      {extension, "extension", &asset.extension}};
  for (const auto& [member, name, out] : fields) {
    if (member == nullptr) return std::unexpected("missing field `" + text(name) + "`");
    if (!member->is_string()) return std::unexpected("`" + text(name) + "` not a string");
    *out = member->get<std::string>();
  }
  return asset;
}

// Watches the cancel channel and a deadline while a network step runs on the calling thread, and
// stops the step's transfer through its stop token as soon as either one fires.
class PreparationGuard {
 public:
  // The first check runs on the calling thread. If it already yields a verdict, no watcher is
  // started and the token is stopped from the outset, so callers should look at verdict() before
  // they begin.
  PreparationGuard(CancelReceiver& cancel, core::Deadline deadline, std::chrono::milliseconds poll)
      : cancel_(cancel), deadline_(deadline), poll_(poll) {
    check();  // a cancel already waiting ends the step before it starts
    if (!verdict()) {
      watcher_ = std::jthread([this](std::stop_token own) {
        while (!own.stop_requested() && !check()) core::sleep_for(poll_, own);
      });
    }
  }
  ~PreparationGuard() { (void)finish(); }
  PreparationGuard(const PreparationGuard&) = delete;
  PreparationGuard& operator=(const PreparationGuard&) = delete;

  std::stop_token token() const { return stop_.get_token(); }
  // Stops watching; a cancel it took meanwhile is still reported, never lost.
  std::optional<std::string> finish() {
    if (watcher_.joinable()) {
      watcher_.request_stop();
      watcher_.join();
    }
    return verdict();
  }

  // The guard's own message once it stopped the step.
  std::optional<std::string> verdict() const {
    std::lock_guard lock(mutex_);
    return verdict_;
  }

 private:
  // True once it has stopped the step.
  bool check() {
    std::optional<std::string> found;
    // Cancellation is looked at before the clock, so it wins when both apply.
    if (cancel_.try_receive() == CancelReceiver::Poll::message) {
      found = text(PREPARATION_CANCELLED);
    } else if (core::Clock::now() > deadline_) {
      found = text(kTimedOut);
    }
    if (!found) return false;
    {
      // The verdict is stored before the stop is requested. In the other order the caller could
      // see its transfer break off, find no verdict yet and report a download failure instead of
      // the cancellation or timeout.
      std::lock_guard lock(mutex_);
      verdict_ = std::move(found);
    }
    stop_.request_stop();
    return true;
  }

  CancelReceiver& cancel_;
  const core::Deadline deadline_;
  const std::chrono::milliseconds poll_;
  std::stop_source stop_;
  mutable std::mutex mutex_;
  // Written by the watcher and read by the calling thread, hence the mutex. It is set at most
  // once, since the watcher ends after its first finding.
  std::optional<std::string> verdict_;
  std::jthread watcher_;  // last: stopped and joined before the rest goes
};

// One plan request with the guard that also watches the reading of its answer.
struct PlanAttempt {
  // Held by pointer because the watcher thread keeps the guard's address, so the guard itself
  // cannot move while the attempt is handed around. Declared before the response, it also outlives
  // it on destruction.
  std::unique_ptr<PreparationGuard> guard;
  std::optional<backend::http::Response> response;
};

// Returns whatever status the server answered with; judging it is left to the caller. The deadline
// covers this request and the later reading of its body, since the guard travels along in the
// attempt.
std::expected<PlanAttempt, std::string> request_render_plan(
    const backend::http::Client& client, const backend::ApiOriginsRecord& origins,
    const std::string& plan_url, const std::string& bearer, const std::vector<std::string>& sources,
    core::Deadline deadline, CancelReceiver& cancel, const PreparationTimings& timings) {
  auto request = backend::client_headers(origins, "POST", plan_url, bearer);
  if (!request) return std::unexpected(request.error());
  request->set_header("Content-Type", "application/json");
  request->body = core::write_json(Json{{"sources", sources}});
  PlanAttempt attempt;
  attempt.guard = std::make_unique<PreparationGuard>(cancel, deadline, timings.guard_poll);
  if (auto verdict = attempt.guard->verdict()) return std::unexpected(*verdict);
  auto response = client.send(std::move(*request), attempt.guard->token());
  // Asked before the response is examined, because a stopped transfer also looks like a failed
  // one.
  if (auto verdict = attempt.guard->verdict()) return std::unexpected(*verdict);
  if (!response) return std::unexpected(text(kTransportFailed));
  attempt.response.emplace(std::move(*response));
  return attempt;
}

std::expected<std::string, std::string> read_plan_body(PlanAttempt& attempt) {
  auto& response = *attempt.response;
  // A declared length over the limit is refused before anything is read. The running check below
  // is still needed, as the length may be absent.
  if (auto length = response.content_length(); length && *length > MAX_PLAN_BYTES) {
    return std::unexpected(text("Library download authorization exceeded its limit."));
  }
  std::string body;
  for (;;) {
    auto chunk = response.next_chunk();
    if (auto verdict = attempt.guard->verdict()) return std::unexpected(*verdict);
    if (!chunk) return std::unexpected(text(kTransportFailed));
    // An empty chunk marks the end of the body.
    if (chunk->empty()) return body;
    // Tested before appending, so the body never grows past the limit; exactly MAX_PLAN_BYTES is
    // still accepted.
    if (body.size() + chunk->size() > MAX_PLAN_BYTES) {
      return std::unexpected(text("Library download authorization exceeded its limit."));
    }
    body.append(*chunk);
  }
}

// Waits for a bearer other than `previous` from the page; nothing when none came in time.
std::expected<std::optional<std::string>, std::string> wait_for_new_bearer(
    ExportCredentials& credentials, const std::string& previous, CancelReceiver& cancel,
    const PreparationTimings& timings) {
  const auto until = core::deadline_after(timings.bearer_wait);
  // With the default timings this looks about every 50 ms for up to 20 seconds. It reads the
  // cancel channel itself, so no guard may be watching the same channel meanwhile.
  while (core::Clock::now() < until) {
    if (cancel.try_receive() == CancelReceiver::Poll::message) {
      return std::unexpected(text(PREPARATION_CANCELLED));
    }
    auto bearer = read_export_credentials(credentials);
    if (!bearer) return std::unexpected(bearer.error());
    if (!bearer->empty() && *bearer != previous) return std::optional<std::string>(*bearer);
    std::this_thread::sleep_for(timings.bearer_poll);
  }
  // Running out of time is not an error here: the caller keeps its 401 answer and reports that
  // one.
  return std::optional<std::string>();
}

// Downloads one asset into the open job folder; adds what it received to `total`.
std::optional<std::string> download_asset(const backend::http::Client& client,
                                          const PlanAsset& asset, int folder,
                                          PreparationGuard& guard, std::uint64_t& total) {
  auto url = check_download_url(asset.url);
  if (!url) return url.error();
  auto response = client.send(backend::http::Request("GET", std::move(*url)), guard.token());
  if (auto verdict = guard.verdict()) return verdict;
  if (!response) return text(kTransportFailed);
  if (response->status() != 200) return text(kFileNotDownloaded);
  const auto declared = response->content_length();
  // Refuses early on the declared size. With 4,000,000,000 bytes already received, a file of
  // 300,000,000 is within the file limit but would bring the total to 4,300,000,000, above
  // 4,294,967,296. The file limit is tested first, which also keeps the sum from overflowing.
  if (declared &&
      (*declared == 0 || *declared > MAX_FILE_BYTES || total + *declared > MAX_TOTAL_BYTES)) {
    return text(kOverLimit);
  }
  const std::string name = asset.id + "." + asset.extension;
  // O_EXCL demands a new file, so an existing entry of that name is an error and never
  // overwritten. The name is resolved against the open folder descriptor, not a path, and only the
  // owner gets access.
  core::UniqueFd file(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return text("Could not prepare a local media file");
  std::uint64_t count = 0;
  for (;;) {
    auto chunk = response->next_chunk();
    if (auto verdict = guard.verdict()) return verdict;
    if (!chunk) return text(kTransportFailed);
    if (chunk->empty()) break;
    count += chunk->size();
    total += chunk->size();
    // Counts what really arrived, which matters when no length was declared; it is tested before
    // the chunk is written.
    if (count > MAX_FILE_BYTES || total > MAX_TOTAL_BYTES) return text(kOverLimit);
    if (!core::write_all(file.get(), *chunk)) return text("Could not write local export media");
  }
  // Without a declared length, an empty file is the only incomplete download that can be
  // recognised here.
  if (count == 0 || (declared && count != *declared)) return text(kIncomplete);
  // Closed by hand because a write error may surface only at close. release() gives up ownership
  // first, so the descriptor is not closed twice.
  if (::close(file.release()) != 0) return text("Could not write local export media");
  return std::nullopt;
}

}  // namespace

// The parent descriptor is still open at this point, since members are destroyed after the
// destructor's body.
FolderRemoval::~FolderRemoval() {
  core::remove_tree_at(parent_.get(), name_);
}

std::optional<std::string> collect_library_sources(const Json& layers, std::size_t depth,
                                                   std::size_t& counter,
                                                   std::vector<std::string>& sources) {
  auto visit = [&](const Json& layer) -> std::optional<std::string> {
    auto src = layer.find("src");
    // Every library layer must carry a non-empty string of at most MAX_SOURCE_BYTES; a single bad
    // one fails the whole collection, and sources found before it stay in the list.
    if (src == layer.end() || !src->is_string() || src->get_ref<const std::string&>().empty() ||
        src->get_ref<const std::string&>().size() > MAX_SOURCE_BYTES) {
      return text("A timeline layer is missing its library media.");
    }
    const auto& value = src->get_ref<const std::string&>();
    if (std::find(sources.begin(), sources.end(), value) == sources.end()) {
      sources.push_back(value);
    }
    return std::nullopt;
  };
  return walk_layers(layers, depth, counter, visit);
}

void rewrite_library_sources(Json& layers, std::size_t depth, std::size_t& counter,
                             const std::map<std::string, std::string>& asset_ids) {
  auto visit = [&](Json& layer) -> std::optional<std::string> {
    auto src = layer.find("src");
    if (src == layer.end() || !src->is_string()) return std::nullopt;
    auto id = asset_ids.find(src->get<std::string>());
    if (id != asset_ids.end()) *src = "asset://" + id->second;
    return std::nullopt;
  };
  (void)walk_layers(layers, depth, counter, visit);
}

// Checks only the shape of the answer. Whether the ids, extensions and URLs are acceptable, and
// whether they match the request, is decided by check_plan.
std::expected<Plan, std::string> read_plan(std::string_view body) {
  // Only the plan's and its assets' own keys may not repeat; what they skip is not read further.
  static constexpr core::RecordKeys<1> kPlanKeys = {"assets"};
  auto parsed = core::parse_json_strict(body, core::DuplicateKeys::keep);
  if (!parsed) return std::unexpected(core::to_string(parsed.error()));
  auto members = core::read_record_or_array(*parsed, kPlanKeys);
  if (!members) return std::unexpected(std::move(members.error()));
  const auto [assets] = *members;
  if (assets == nullptr) return std::unexpected(text("missing field `assets`"));
  if (!assets->is_array()) return std::unexpected(text("`assets` must be a sequence"));
  Plan plan;
  for (const auto& value : *assets) {
    auto asset = read_plan_asset(value);
    if (!asset) return std::unexpected(asset.error());
    plan.assets.push_back(std::move(*asset));
  }
  return plan;
}

std::expected<url::Url, std::string> check_download_url(std::string_view text_in) {
  auto url = url::parse(text_in);
  if (!url || url->scheme() != "https" || !url->username().empty() || !url->password().empty() ||
      url->fragment().has_value()) {
    return std::unexpected(text(INVALID_AUTHORIZATION));
  }
  return std::move(*url);
}

// Equal counts, a known source for each asset and no source twice together make the plan a
// one-to-one match, given that the requested sources are distinct. For sources {a, b}, a plan
// naming a twice has the right count but fails on the repeat.
std::optional<std::string> check_plan(const Plan& plan, const std::vector<std::string>& sources) {
  if (plan.assets.size() != sources.size()) {
    return text("Library download authorization was incomplete.");
  }
  for (std::size_t i = 0; i < plan.assets.size(); ++i) {
    const auto& asset = plan.assets[i];
    const auto earlier = std::span(plan.assets).first(i);
    const bool sound =
        std::find(sources.begin(), sources.end(), asset.source) != sources.end() &&
        std::none_of(earlier.begin(), earlier.end(),
                     [&](const PlanAsset& e) { return e.source == asset.source; }) &&
        is_asset_id(asset.id) &&
        std::find(kExtensions.begin(), kExtensions.end(), asset.extension) != kExtensions.end() &&
        check_download_url(asset.url).has_value() &&
        std::all_of(earlier.begin(), earlier.end(), [&](const PlanAsset& e) {
          return e.id != asset.id || (e.url == asset.url && e.extension == asset.extension);
        });
    if (!sound) return text(INVALID_AUTHORIZATION);
  }
  return std::nullopt;
}

std::expected<std::optional<PreparedMedia>, std::string> prepare_library_media(
    const PreparationInputs& inputs, Json& snapshot, ExportCredentials& credentials,
    CancelReceiver& cancel) {
  namespace http = backend::http;
  const auto& timings = inputs.timings;
  std::vector<std::string> sources;
  {
    // Stands in for absent overlays. It is not an array, so such a snapshot fails with "Invalid
    // timeline layers" and is not mistaken for one without library media.
    static const Json kMissing;
    auto overlays = snapshot.is_object() ? snapshot.find("overlays") : snapshot.end();
    const Json& layers = snapshot.is_object() && overlays != snapshot.end() ? *overlays : kMissing;
    std::size_t counter = 0;
    if (auto failed = collect_library_sources(layers, 0, counter, sources)) {
      return std::unexpected(*failed);
    }
  }
  if (sources.empty()) return std::optional<PreparedMedia>();

  std::optional<http::Client> client;
  try {
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);  // redirects stay unfollowed
    client.emplace(std::move(options));
  } catch (const std::exception&) {
    return std::unexpected(text("Library media connection is unavailable"));
  }

  std::string plan_url(core::trim_trailing_slashes(inputs.api_base));
  plan_url += kPlanPath;

  auto bearer = read_export_credentials(credentials);
  if (!bearer) return std::unexpected(bearer.error());
  auto attempt = request_render_plan(*client, inputs.origins, plan_url, *bearer, sources,
                                     core::deadline_after(timings.plan_attempt), cancel, timings);
  if (!attempt) return std::unexpected(attempt.error());
  // A 401 gets one second attempt, and only with a different bearer. If none arrives, the first
  // attempt's status falls through to the checks below and asks the user to sign in.
  if (attempt->response->status() == 401) {
    // The guard of the refused attempt must not take cancels meant for the wait.
    if (auto verdict = attempt->guard->finish()) return std::unexpected(*verdict);
    attempt->guard.reset();
    auto fresh = wait_for_new_bearer(credentials, *bearer, cancel, timings);
    if (!fresh) return std::unexpected(fresh.error());
    if (*fresh) {
      attempt = request_render_plan(*client, inputs.origins, plan_url, **fresh, sources,
                                    core::deadline_after(timings.plan_attempt), cancel, timings);
      if (!attempt) return std::unexpected(attempt.error());
    }
  }
  const auto status = attempt->response->status();
  if (status < 200 || status > 299) {
    if (status == 400 || status == 404) {
      return std::unexpected(
          text("A timeline asset is unavailable. Choose supported media from your Velmo library."));
    }
    if (status == 401 || status == 403) {
      return std::unexpected(text("Sign in again before exporting library media."));
    }
    return std::unexpected(text("Library media could not be authorized. Please try again."));
  }
  auto body = read_plan_body(*attempt);
  if (!body) return std::unexpected(body.error());
  attempt->response.reset();
  // The body is complete, but the watcher may have taken a cancel since the last chunk; finishing
  // the guard here reports it before any folder is made.
  if (auto verdict = attempt->guard->finish()) return std::unexpected(*verdict);
  attempt->guard.reset();
  auto plan = read_plan(*body);
  // The reader's detailed wording is dropped in favour of the general message.
  if (!plan) return std::unexpected(text(INVALID_AUTHORIZATION));
  if (auto failed = check_plan(*plan, sources)) return std::unexpected(*failed);

  // "render-assets" and the job folder are the program's own: opened with no link followed at
  // either name, and made afresh where something else took their place.
  const std::string job_name = inputs.job_folder.filename().native();
  constexpr core::OwnFolderOptions kAfresh{.make = true, .replace_other = true};
  auto assets = core::open_own_folder(inputs.job_folder.parent_path(), kAfresh);
  // The job folder is opened relative to its parent's descriptor, so the parent's path is not
  // resolved a second time.
  auto job = assets ? core::open_folder_at(assets->get(), job_name, kAfresh)
                    : std::expected<core::UniqueFd, int>(std::unexpected(assets.error()));
  if (!job) return std::unexpected(text("Could not prepare a private media folder"));
  // Takes charge of the folder as soon as it exists: each failed return below destroys this record
  // and with it the folder and any partial files.
  PreparedMedia prepared{
      inputs.job_folder, {}, std::make_shared<FolderRemoval>(std::move(*assets), job_name)};

  {
    // One guard and one running total span all the files, so the time limit (600 seconds by
    // default) is for the downloads together and not for each.
    PreparationGuard guard(cancel, core::deadline_after(timings.downloads), timings.guard_poll);
    std::uint64_t total = 0;
    for (const auto& asset : plan->assets) {
      // Sources that share an id share one file. A second download would also fail, as the file
      // must not exist yet.
      const bool downloaded = std::any_of(prepared.assets.begin(), prepared.assets.end(),
                                          [&](const PreparedAsset& a) { return a.id == asset.id; });
      if (downloaded) continue;
      if (auto verdict = guard.verdict()) return std::unexpected(*verdict);
      if (auto failed = download_asset(*client, asset, job->get(), guard, total)) {
        return std::unexpected(*failed);
      }
      prepared.assets.push_back({asset.id, asset.id + "." + asset.extension});
    }
    // Catches a cancel or timeout noticed after the last file's final check.
    if (auto verdict = guard.finish()) return std::unexpected(*verdict);
  }

  std::map<std::string, std::string> asset_ids;
  // check_plan has ruled out repeated sources, so emplace never drops an entry.
  for (const auto& asset : plan->assets) asset_ids.emplace(asset.source, asset.id);
  // Starts from zero again: continuing the first walk's count would stop a timeline of 600 layers
  // at the limit of 1000 and leave the rest unrewritten.
  std::size_t counter = 0;
  // Done last, so a failure on the way leaves the caller's snapshot unchanged. The same layers
  // passed this walk's limits during collection, which is why its result can be ignored.
  rewrite_library_sources(snapshot["overlays"], 0, counter, asset_ids);
  return std::optional<PreparedMedia>(std::move(prepared));
}

}  // namespace velmo::render
