/*
 * Keeps the table of export jobs and carries out the page's commands on it. A command locks the
 * table, finds the entry by its id and only then takes that job's own lock, so the order is table
 * first, job second. The job, its credentials and its cancel channel are shared with the job
 * thread, which therefore does not need the table entry to go on working. A lock that cannot be
 * taken turns into a message or a plain false instead of an exception.
 */
#include "render/render_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/os.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "files/native_paths.h"
#include "files/open_paths.h"
#include "ipc/app.h"
#include "ipc/json_reader.h"

namespace velmo::render {

namespace {

core::Json optional_json(const auto& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

constexpr std::size_t kSweepAt = 32;

}  // namespace

bool is_final_phase(std::string_view phase) {
  return phase == ExportPhase::done || phase == ExportPhase::error ||
         phase == ExportPhase::cancelled;
}

core::Json serialize_export_status(const ExportStatus& s) {
  core::Json out = core::Json::object();
  out["id"] = s.id;
  out["phase"] = s.phase;
  out["progress"] = s.progress;
  out["renderedFrames"] = s.rendered_frames;
  out["encodedFrames"] = s.encoded_frames;
  out["totalFrames"] = s.total_frames;
  out["encoder"] = s.encoder;
  out["outputPath"] = optional_json(s.output_path);
  out["size"] = optional_json(s.size);
  out["width"] = optional_json(s.width);
  out["height"] = optional_json(s.height);
  out["fps"] = optional_json(s.fps);
  out["error"] = optional_json(s.error);
  return out;
}

// The copy is made under the lock, so a bearer stored later does not reach a copy already taken.
// Once the job thread has cleared the slot, the answer is an empty string, not an error.
std::expected<std::string, std::string> read_export_credentials(ExportCredentials& credentials) {
  auto held = credentials.bearer.lock();
  if (!held) return std::unexpected(std::string("Export credentials are busy"));
  return **held;
}

// Shared by both ends of one channel. The messages carry no data, so a count stands in for a
// queue; the mutex guards the count and the flag together.
class CancelChannelState {
 public:
  std::mutex mutex;
  std::size_t queued = 0;
  bool receiver_alive = true;
};

// True means the message was counted while the receiver was alive, not that it was or will be
// read.
bool CancelSender::send() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return false;
  ++state_->queued;
  return true;
}

CancelReceiver::~CancelReceiver() {
  // A moved-from receiver holds no state. Without this check, destroying the shell left behind by
  // a move would dereference null.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
}

// Takes one message per call: after two sends, two polls answer message and the third answers
// empty. A moved-from receiver must not be polled, as its state is null.
CancelReceiver::Poll CancelReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->queued > 0) {
    --state_->queued;
    return Poll::message;
  }
  return Poll::empty;  // senders live in the table entry as long as it stands
}

std::pair<CancelSender, CancelReceiver> make_cancel_channel() {
  auto state = std::make_shared<CancelChannelState>();
  return {CancelSender(state), CancelReceiver(state)};
}

std::expected<RenderJobsGuard, std::string> lock_render_jobs(RenderJobs& jobs) {
  auto held = jobs.jobs.lock();
  if (!held) return std::unexpected(std::string(JOBS_BUSY));
  // The guard moves to the caller, so the table stays locked until the caller lets go of it.
  return std::move(*held);
}

bool has_active_render_job(const RenderJobMap& jobs) {
  for (const auto& [id, entry] : jobs) {
    auto status = entry.job->status.lock();
    // A status that cannot be locked counts as active: its phase is unknown, and a second export
    // must not start beside one that may still run.
    if (!status || !is_final_phase((*status)->phase)) return true;
  }
  return false;
}

void prune_finished_render_jobs(RenderJobMap& jobs) {
  std::erase_if(jobs, [](const auto& item) {
    // The guard ends with the lambda, before the entry is erased, so the mutex is not destroyed
    // while held.
    auto status = item.second.job->status.lock();
    return status && is_final_phase((*status)->phase);
  });
}

// Finished jobs stay available to the commands until this sweep. If 31 have ended, the next start
// keeps them and makes 32; the start after that removes them all and the table holds one.
void sweep_render_jobs_when_full(RenderJobMap& jobs) {
  if (jobs.size() >= kSweepAt) prune_finished_render_jobs(jobs);
}

namespace {

// The table held, and the entry of the id in it.
struct LockedEntry {
  RenderJobsGuard table;
  // Points into the map that `table` guards, so it may be used only while this struct, or the
  // guard moved out of it, is alive.
  RenderJobEntry* entry;
};

std::expected<LockedEntry, std::string> locked_entry(RenderJobs& jobs, const std::string& id) {
  auto table = lock_render_jobs(jobs);
  if (!table) return std::unexpected(table.error());
  auto it = (*table)->find(id);
  if (it == (*table)->end()) return std::unexpected(std::string(JOB_NOT_FOUND));
  RenderJobEntry* entry = &it->second;
  return LockedEntry{std::move(*table), entry};
}

}  // namespace

std::expected<core::Json, std::string> render_status(RenderJobs& jobs, const std::string& id) {
  auto found = locked_entry(jobs, id);
  if (!found) return std::unexpected(found.error());
  RenderJobEntry& entry = *found->entry;
  auto status = entry.job->status.lock();
  if (!status) return std::unexpected(std::string(STATUS_BUSY));
  // Copied so that the job's lock is free again before the JSON is built; the table stays locked
  // until return.
  const ExportStatus copy = **status;
  status.reset();
  return serialize_export_status(copy);
}

std::expected<void, std::string> render_cancel(RenderJobs& jobs, const std::string& id) {
  auto found = locked_entry(jobs, id);
  if (!found) return std::unexpected(found.error());
  RenderJobEntry& entry = *found->entry;
  // Only queues a message and leaves the status alone; the job thread ends the job when it polls.
  // The send fails when that thread has dropped its receiver, even though the entry is still in
  // the table.
  if (!entry.cancel.send()) {
    return std::unexpected(std::string("The export has already stopped"));
  }
  return {};
}

bool render_provide_bearer(RenderJobs& jobs, const std::string& id, const std::string& bearer) {
  // Checked before any lock, so a blank value never replaces a stored bearer. The trimmed text
  // serves only this test; the bearer is stored as given.
  if (core::trim_white_space(bearer).empty()) return false;
  auto found = locked_entry(jobs, id);
  if (!found) return false;
  auto slot = found->entry->credentials->bearer.lock();
  if (!slot) return false;
  **slot = bearer;
  return true;
}

std::expected<std::filesystem::path, std::string> finished_output_path(RenderJobs& jobs,
                                                                       const std::string& id) {
  auto found = locked_entry(jobs, id);
  if (!found) return std::unexpected(found.error());
  RenderJobEntry& entry = *found->entry;
  auto status = entry.job->status.lock();
  if (!status) return std::unexpected(std::string(STATUS_BUSY));
  // A done phase without a path is answered like an unfinished job, which also makes the
  // dereferences below valid.
  if ((*status)->phase != ExportPhase::done || !(*status)->output_path) {
    return std::unexpected(std::string("That export has not finished."));
  }
  const auto gone = [] {
    return std::unexpected(
        std::string("The exported file is no longer there. It may have been moved or deleted."));
  };
  // Another program may have put a link, or a file of its own, at the path since.
  core::UniqueFd fd(::open((*status)->output_path->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  // The order matters: the descriptor is tested before fstat uses it, and the stored identity
  // before it is dereferenced. With O_PATH and O_NOFOLLOW a link opens as the link itself, so the
  // regular-file test refuses it. A link count of 0 means the file was deleted after it was
  // opened.
  if (!fd || !(*status)->output_file || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_nlink == 0 || FileIdentity{info.st_dev, info.st_ino} != *(*status)->output_file) {
    return gone();
  }
  // The open file's own path; the name it was opened by may already hold something else.
  auto path = core::descriptor_path(fd.get());
  struct stat named {};
  // Checks that the path about to be returned leads back to the same device and inode; lstat keeps
  // a link at that name from passing for the file.
  if (!path || ::lstat(path->c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
      FileIdentity{named.st_dev, named.st_ino} != *(*status)->output_file) {
    return gone();
  }
  return *path;
}

std::expected<OutputAction, std::string> parse_output_action(const core::Json& value) {
  if (!value.is_string()) {
    return std::unexpected(ipc::invalid_type(value, "enum OutputAction"));
  }
  const auto& word = value.get_ref<const std::string&>();
  // The match is exact: "Open" is refused as an unknown variant. `register` is a reserved word in
  // C++, hence the longer enumerator.
  if (word == "open") return OutputAction::open;
  if (word == "reveal") return OutputAction::reveal;
  if (word == "register") return OutputAction::register_path;
  return std::unexpected("unknown variant `" + word +
                         "`, expected one of `open`, `reveal`, `register`");
}

std::expected<std::any, std::string> read_output_action_argument(const core::Json& value) {
  auto action = parse_output_action(value);
  if (!action) return std::unexpected(action.error());
  // The reader of this value must cast it back to exactly OutputAction.
  return std::any(*action);
}

std::expected<core::Json, std::string> run_output_action(ipc::App& app, RenderJobs& jobs,
                                                         const std::string& id,
                                                         OutputAction action) {
  // Both locks are released once this returns, so a slow opener does not hold up other commands.
  auto path = finished_output_path(jobs, id);
  if (!path) return std::unexpected(std::move(path.error()));
  files::record_written_path(app, *path);
  switch (action) {
    case OutputAction::open:
      if (!app.opener().open_path(files::display_path(*path))) {
        return std::unexpected(std::string("Could not open the exported file."));
      }
      return nullptr;
    case OutputAction::reveal:
      if (!app.opener().reveal_path(*path)) {
        return std::unexpected(std::string("Could not show the exported file."));
      }
      return nullptr;
    case OutputAction::register_path:
      // Already the system's own name of the file: resolving it again could reach another one.
      files::register_canonical_chosen_path(app, *path);
      return path->string();
  }
  // Reached only by a value outside the three enumerators.
  return nullptr;
}

}  // namespace velmo::render
