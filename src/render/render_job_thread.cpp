#include "render/render_job_thread.h"

#include <exception>

#include "ipc/app.h"
#include "ipc/events.h"
#include "render/worker_events.h"

namespace velmo::render {

void run_render_job_thread(RenderJobInputs in) {
  std::expected<std::optional<PreparedMedia>, std::string> prepared;
  try {
    prepared = prepare_library_media(in.preparation, in.snapshot, *in.credentials, in.cancel);
  } catch (const std::exception&) {
    // Out of threads or memory: the job fails instead of the program.
    prepared =
        std::unexpected(std::string("Library media could not be downloaded. Please try again."));
  }

  // Nothing after this point needs a bearer.
  if (auto bearer = in.credentials->bearer.lock()) (*bearer)->clear();
  in.credentials.reset();

  if (!prepared) {
    if (prepared.error() == PREPARATION_CANCELLED) {
      apply_worker_event(*in.job, WorkerCancelled{}, in.destination);
    } else {
      fail_render_job(*in.job, prepared.error());
    }
  } else if (in.cancel.try_receive() == CancelReceiver::Poll::message) {
    apply_worker_event(*in.job, WorkerCancelled{}, in.destination);
  } else {
    try {
      run_render_worker(in.runtime_dir, in.snapshot, in.encoder, in.options, in.destination, in.job,
                        std::move(in.cancel), *prepared, in.worker_timings);
    } catch (const std::exception&) {
      // Out of memory or descriptors: the runner ended the worker's tree; the job fails instead
      // of the program.
      fail_render_job(*in.job, std::string(STOPPED_BEFORE_OUTPUT));
    }
  }
  // Removes the private folder, if there is one, before the page hears of the end.
  prepared = std::optional<PreparedMedia>();

  if (in.app != nullptr) {
    (void)in.app->events().emit(ipc::event::render_finished, ipc::EventTarget::all(),
                                core::Json(in.id));
  }
}

}  // namespace velmo::render
