#include "render/commands.h"

#include <exception>

#include "render/media_engine.h"
#include "render/render_runtime.h"

namespace velmo::render {

ipc::Outcome render_capabilities(ipc::Call&) {
  auto runtime = render_runtime_dir();
  if (!runtime) return ipc::fail(runtime.error());
  try {
    // Commands run as tasks, where blocking on the probe is allowed.
    return ipc::ok(render_capabilities_to_json(probe_ffmpeg(*runtime / RUNTIME_FFMPEG)));
  } catch (const std::exception& e) {
    return ipc::fail(std::string("The capability probe failed: ") + e.what());
  }
}
ipc::Outcome render_start(ipc::Call& call) {
  return ipc::not_built_yet(call);
}
ipc::Outcome render_status(ipc::Call& call) {
  return ipc::not_built_yet(call);
}
ipc::Outcome render_cancel(ipc::Call& call) {
  return ipc::not_built_yet(call);
}
ipc::Outcome render_provide_bearer(ipc::Call& call) {
  return ipc::not_built_yet(call);
}
ipc::Outcome render_output_action(ipc::Call& call) {
  return ipc::not_built_yet(call);
}
ipc::Outcome render_runtime_status(ipc::Call&) {
  return ipc::ok(runtime_status_to_json(runtime_status_of(render_runtime_dir())));
}

}  // namespace velmo::render
