#include "shell/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "backend/api_origins.h"
#include "backend/streams.h"
#include "core/child_runner.h"
#include "core/os.h"
#include "core/process_start.h"
#include "core/runtime.h"
#include "files/watch.h"
#include "ipc/app.h"
#include "native_media/media_service.h"
#include "native_media/native_media_state.h"
#include "native_media/scheme_server.h"
#include "render/render_jobs.h"
#include "shell/handlers.h"
#include "shell/invoke_handler.h"
#include "shell/launch.h"
#include "shell/page_calls.h"
#include "shell/setup.h"
#include "updater/updater_state.h"
#include "upload/upload_state.h"

namespace velmo::shell {

namespace {

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads may still be blocked in dialogs or transfers; nothing of theirs needs unwinding.
  std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(core::kFatalExitCode);
}

std::vector<host::FacilitySetup> facilities() {
  using host::Facility;
  core::Json window_state = core::Json::object();
  window_state["file"] = ".window-state.json";
  window_state["keep"] = core::Json::array({"size", "position", "maximized", "fullscreen"});
  core::Json shortcuts = core::Json::object();
  shortcuts["shortcuts"] = core::Json::array();
  return {
      {Facility::single_instance, nullptr},
      {Facility::deep_link, nullptr},
      {Facility::notification, nullptr},
      {Facility::opener, nullptr},
      {Facility::dialog, nullptr},
      {Facility::process, nullptr},
      {Facility::updater, nullptr},
      {Facility::window_state, std::move(window_state)},
      {Facility::global_shortcut, std::move(shortcuts)},
  };
}

template <class T>
void register_state(ipc::App& app, host::HostSetup& setup, std::shared_ptr<T> state) {
  if (!app.manage(std::move(state)))
    fatal("state " + std::string(T::kStateName) + " is registered twice");
  setup.managed_states.emplace_back(T::kStateName);
}

}  // namespace

void prepare_process() {
  core::open_standard_streams();
  const auto value_of = [](const char* name) -> const char* { return std::getenv(name); };
  if (auto refused = core::folder_of_another_user(::geteuid(), value_of)) fatal(*refused);
}

std::unique_ptr<ipc::App> build_application(host::ApplicationHost& host,
                                            const config::FrontendAssets& assets,
                                            const ContextBuilder& build_context) {
  // 1. The default client context seeds ApiOrigins.
  auto origins = std::make_shared<backend::ApiOrigins>(backend::default_client_context());

  auto app_holder =
      std::make_unique<ipc::App>(host.ports(), core::Runtime::global(),
                                 core::app_folders_from_environment(config::kIdentifier));
  ipc::App& app = *app_holder;

  // 2-3. Facilities, in the order the host initialises them.
  host::HostSetup setup(app.runtime());
  setup.folders = app.folders();
  setup.facilities = facilities();
  setup.on_second_instance = [&app](std::vector<std::string> args, std::string cwd) {
    on_second_instance(app, std::move(args), std::move(cwd));
  };
  setup.on_global_shortcut = [&app](std::string shortcut, host::ShortcutState state) {
    on_global_shortcut(app, shortcut, state);
  };

  // The deep-link facility's part in the shell; it ends first, so its timers stop before the
  // states they reach.
  auto launch = std::make_shared<Launch>();
  if (!app.manage(launch)) fatal("the launch state is registered twice");

  // 4. Managed states, in this order; NativePaths follows in the set-up step.
  register_state(app, setup, std::make_shared<files::WatchState>());
  register_state(app, setup, std::make_shared<backend::StreamCancels>());
  register_state(app, setup, std::move(origins));
  register_state(app, setup, std::make_shared<upload::UploadState>());
  register_state(app, setup, std::make_shared<render::RenderJobs>());
  register_state(app, setup, std::make_shared<native_media::NativeMediaState>());

  // 5-6. The media scheme, the window and web-view callbacks, set-up and the dispatcher.
  setup.schemes["velmo-media"] = [&app](host::SchemeRequest request,
                                        std::unique_ptr<host::SchemeResponder> responder) {
    native_media::handle_media_scheme_request(app, std::move(request), std::move(responder));
  };
  if (app.folders().cache) {
    setup.media_cache_root = *app.folders().cache / native_media::kCacheRootName;
  }
  setup.on_window_event = [&app](const host::WindowEvent& e) { on_main_window_event(app, e); };
  setup.on_webview_event = [&app](const host::WebviewEvent& e) { on_webview_drag_drop(app, e); };
  setup.setup = [&app] { return setup_app(app); };
  // The context's access tables, filled in once it is built and before any page can call.
  auto access = std::make_shared<config::AccessTables>();
  setup.invoke = [&app, access](host::Invocation& invocation) {
    return handle_page_call(app, *access, invocation);
  };
  // A legacy upload_bytes body carries its bytes as a number array of up to 10 MiB elements; read
  // as a value tree it would take about thirty times the bytes.
  setup.json_text_commands = {"upload_bytes"};

  // 7. The configuration is built on a thread with an 8 MiB stack, joined at once.
  std::optional<std::expected<config::AppContext, std::string>> built;
  auto thread = core::DedicatedThread::start("context_thread", kContextThreadStack, [&] {
    try {
      built = build_context(assets);
    } catch (const std::exception& e) {
      built = std::unexpected(std::string(e.what()));
    }
  });
  if (!thread) fatal("unable to create thread with 8MiB stack: " + thread.error());
  thread->join();
  if (!built || !*built) {
    fatal("the generated application configuration failed during its creation: " +
          (built ? built->error() : std::string("no result")));
  }

  *access = std::move((*built)->access);

  // The deep-link facility takes a link that started this run as its current link.
  launch->configure((*built)->host.deep_link_schemes, (*built)->host.default_icon);
  if (auto link = link_argument(host.ports().process->arguments(), launch->schemes())) {
    launch->set_current_link({*link});
  }

  // The updater reads its entry of the configuration as the plug-in does when the application is
  // built; not a state of the commands.
  auto updater_state =
      updater::make_updater_state((*built)->config.plugin_settings, app.folders().cache);
  if (!updater_state) fatal("error while running Velmo Desktop: " + updater_state.error());
  if (!app.manage(std::move(*updater_state))) fatal("the updater state is registered twice");

  // 8. Build: the host initialises the facilities in registration order.
  if (auto r = host.build(std::move(setup), std::move((*built)->host)); !r) {
    fatal("error while running Velmo Desktop: " + r.error());
  }

  return app_holder;
}

void main(host::ApplicationHost& host, const config::FrontendAssets& assets,
          const ContextBuilder& build_context) {
  // The handle lives for the rest of the process; the loop's callbacks hold references to it.
  static std::unique_ptr<ipc::App> app;
  app = build_application(host, assets, build_context);
  // 9. The event loop runs on this thread until an exit is requested.
  const int code = host.run();
  // Unfinished jobs' children end before the program does.
  core::end_child_runs();
  end_process(code);
}

}  // namespace velmo::shell
