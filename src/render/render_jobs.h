#pragma once
// Export jobs: the process-wide table, each job's status, its bearer slot and its cancel channel,
// and the words of the output action.

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/poisonable_mutex.h"

namespace velmo::ipc {
class App;
}

namespace velmo::render {

// The words of ExportStatus::phase; the last three are final.
struct ExportPhase {
  static constexpr std::string_view preparing = "preparing";
  static constexpr std::string_view rendering = "rendering";
  static constexpr std::string_view encoding = "encoding";
  static constexpr std::string_view validating = "validating";
  static constexpr std::string_view cancelling = "cancelling";
  static constexpr std::string_view done = "done";
  static constexpr std::string_view error = "error";
  static constexpr std::string_view cancelled = "cancelled";
};

// Exact, case-sensitive.
bool is_final_phase(std::string_view phase);

// A file as the kernel tells files apart.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct ExportStatus {
  std::string id;
  std::string phase{ExportPhase::preparing};
  double progress = 0;
  std::uint64_t rendered_frames = 0;
  std::uint64_t encoded_frames = 0;
  std::uint64_t total_frames = 0;
  std::string encoder;
  std::optional<std::string> output_path;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> fps;
  std::optional<std::string> error;
  // The finished file the done check found at `output_path`; not part of the JSON form. A file
  // put at that path later is not the export.
  std::optional<FileIdentity> output_file;
};

// All thirteen keys in their fixed order; absent values as null.
core::Json serialize_export_status(const ExportStatus& status);

struct RenderJob {
  explicit RenderJob(ExportStatus initial) : status(std::move(initial)) {}
  core::PoisonableMutex<ExportStatus> status;
};

// The bearer token of one job's backend requests.
struct ExportCredentials {
  explicit ExportCredentials(std::string bearer) : bearer(std::move(bearer)) {}
  core::PoisonableMutex<std::string> bearer;
};

// A copy of the bearer, or "Export credentials are busy".
std::expected<std::string, std::string> read_export_credentials(ExportCredentials& credentials);

// An unbounded channel of data-less messages with one receiver. Sends fail once the receiver
// is gone.
class CancelChannelState;
class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<CancelChannelState> state) : state_(std::move(state)) {}
  bool send() const;

 private:
  std::shared_ptr<CancelChannelState> state_;
};
class CancelReceiver {
 public:
  enum class Poll { message, empty };
  explicit CancelReceiver(std::shared_ptr<CancelChannelState> state) : state_(std::move(state)) {}
  CancelReceiver(CancelReceiver&&) noexcept = default;
  CancelReceiver& operator=(CancelReceiver&&) noexcept = default;
  ~CancelReceiver();
  Poll try_receive();

 private:
  std::shared_ptr<CancelChannelState> state_;
};
std::pair<CancelSender, CancelReceiver> make_cancel_channel();

struct RenderJobEntry {
  std::shared_ptr<RenderJob> job;
  std::shared_ptr<ExportCredentials> credentials;
  CancelSender cancel;
};

using RenderJobMap = std::map<std::string, RenderJobEntry>;

struct RenderJobs {
  static constexpr std::string_view kStateName = "RenderJobs";
  core::PoisonableMutex<RenderJobMap> jobs;
};

inline constexpr std::string_view JOBS_BUSY = "Renderer jobs are busy";
inline constexpr std::string_view STATUS_BUSY = "Export status is busy";
inline constexpr std::string_view JOB_NOT_FOUND = "That export job was not found";

using RenderJobsGuard = core::PoisonableMutex<RenderJobMap>::Guard;
// The table's guard, or "Renderer jobs are busy".
std::expected<RenderJobsGuard, std::string> lock_render_jobs(RenderJobs& jobs);

// True when some job is unfinished or its status lock is poisoned.
bool has_active_render_job(const RenderJobMap& jobs);
// Removes the entries whose phase is final (sound locks only).
void prune_finished_render_jobs(RenderJobMap& jobs);
// Sweeps finished entries once the table holds 32 or more.
void sweep_render_jobs_when_full(RenderJobMap& jobs);

// Bodies of the page's commands (arguments already taken).
std::expected<core::Json, std::string> render_status(RenderJobs& jobs, const std::string& id);
std::expected<void, std::string> render_cancel(RenderJobs& jobs, const std::string& id);
bool render_provide_bearer(RenderJobs& jobs, const std::string& id, const std::string& bearer);
// The finished file of a "done" job while its path still names, without a link at its end, the
// regular file the done check found; answered as the path of the open file. Otherwise the
// command's message; both locks are released on return.
std::expected<std::filesystem::path, std::string> finished_output_path(RenderJobs& jobs,
                                                                       const std::string& id);

enum class OutputAction { open, reveal, register_path };

std::expected<OutputAction, std::string> parse_output_action(const core::Json& value);
std::expected<std::any, std::string> read_output_action_argument(const core::Json& value);

// The action on a finished job's file, the file first recorded as written: opened or shown
// (answers null, or "Could not open the exported file." / "Could not show the exported file."),
// or registered as chosen (answers its path). finished_output_path's messages otherwise.
std::expected<core::Json, std::string> run_output_action(ipc::App& app, RenderJobs& jobs,
                                                         const std::string& id,
                                                         OutputAction action);

}  // namespace velmo::render
