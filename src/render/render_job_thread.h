#pragma once
// The thread of one export: library media preparation, then the renderer worker, then the
// private folder removed and "render-finished" sent.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "render/export_options.h"
#include "render/render_assets.h"
#include "render/render_jobs.h"
#include "render/render_worker.h"

namespace velmo::ipc {
class App;
}

namespace velmo::render {

struct RenderJobInputs {
  ipc::App* app = nullptr;  // outlives every job thread
  std::string id;
  std::shared_ptr<RenderJob> job;
  std::shared_ptr<ExportCredentials> credentials;
  CancelReceiver cancel;
  core::Json snapshot;
  std::string encoder;
  std::optional<ExportOptions> options;
  std::filesystem::path runtime_dir;
  std::filesystem::path destination;
  PreparationInputs preparation;  // the job folder, "apiBase" and the copy of the origins
  WorkerTimings worker_timings{};
};

// The body of the detached job thread; the job ends in a final phase unless its status lock is
// poisoned, and "render-finished" is sent once with the job id.
void run_render_job_thread(RenderJobInputs inputs);

}  // namespace velmo::render
