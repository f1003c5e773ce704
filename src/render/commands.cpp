#include "render/commands.h"

#include <exception>

#include "files/native_paths.h"
#include "files/open_paths.h"
#include "render/media_engine.h"
#include "render/render_jobs.h"
#include "render/render_runtime.h"
#include "render/render_start.h"

namespace velmo::render {

// The command has no failure of its own: what stops the probe comes back inside the record.
ipc::Outcome render_capabilities(ipc::Call& call) {
  const auto unavailable = [](std::string error) {
    RenderCapabilities caps;
    caps.error = std::move(error);
    return ipc::ok(render_capabilities_to_json(caps));
  };
  auto runtime = render_runtime_dir();
  if (!runtime) return unavailable(std::move(runtime.error()));
  try {
    const auto ffmpeg = *runtime / RUNTIME_FFMPEG;
    auto caps = call.app().runtime().run_blocking([&] { return probe_ffmpeg(ffmpeg); });
    return ipc::ok(render_capabilities_to_json(caps));
  } catch (const std::exception& e) {
    return unavailable(std::string("The capability probe failed: ") + e.what());
  }
}
ipc::Outcome render_start(ipc::Call& call) {
  const auto& args = call.args();
  RenderStartRequest request{.snapshot = args.json("snapshot"),
                             .encoder = args.text("encoder"),
                             .options = args.optional_record<ExportOptions>("options"),
                             .file_name = args.text("fileName"),
                             .api_base = args.text("apiBase"),
                             .api_key = args.text("apiKey")};
  auto answer = start_render_job(call.app(), args.state<RenderJobs>("jobs"),
                                 args.state<backend::ApiOrigins>("origins"), std::move(request));
  if (!answer) return ipc::fail(answer.error());
  return ipc::ok(std::move(*answer));
}
ipc::Outcome render_status(ipc::Call& call) {
  const auto& args = call.args();
  auto status = render::render_status(args.state<RenderJobs>("jobs"), args.text("id"));
  if (!status) return ipc::fail(status.error());
  return ipc::ok(std::move(*status));
}

ipc::Outcome render_cancel(ipc::Call& call) {
  const auto& args = call.args();
  auto sent = render::render_cancel(args.state<RenderJobs>("jobs"), args.text("id"));
  if (!sent) return ipc::fail(sent.error());
  return ipc::ok();
}

ipc::Outcome render_provide_bearer(ipc::Call& call) {
  const auto& args = call.args();
  return ipc::ok(render::render_provide_bearer(args.state<RenderJobs>("jobs"), args.text("id"),
                                               args.text("bearer")));
}

ipc::Outcome render_output_action(ipc::Call& call) {
  const auto& args = call.args();
  auto path = finished_output_path(args.state<RenderJobs>("jobs"), args.text("id"));
  if (!path) return ipc::fail(path.error());
  files::record_written_path(call.app(), *path);
  switch (args.record<OutputAction>("action")) {
    case OutputAction::open:
      if (!call.app().opener().open_path(files::display_path(*path))) {
        return ipc::fail(std::string("Could not open the exported file."));
      }
      return ipc::ok();
    case OutputAction::reveal:
      if (!call.app().opener().reveal_path(*path)) {
        return ipc::fail(std::string("Could not show the exported file."));
      }
      return ipc::ok();
    case OutputAction::register_path: {
      const std::filesystem::path chosen[] = {*path};
      files::register_chosen_paths(call.app(), chosen);
      return ipc::ok(path->string());
    }
  }
  return ipc::ok();
}
ipc::Outcome render_runtime_status(ipc::Call&) {
  return ipc::ok(runtime_status_to_json(runtime_status_of(render_runtime_dir())));
}

}  // namespace velmo::render
