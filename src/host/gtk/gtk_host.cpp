#include "host/gtk/gtk_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/beneath.h"
#include "core/child_runner.h"
#include "core/os.h"
#include "core/own_files.h"
#include "core/runtime.h"
#include "host/gst/media_source.h"
#include "host/gtk/bridge_folder.h"
#include "host/gtk/bridge_script.h"
#include "host/gtk/bus_addresses.h"
#include "host/gtk/desktop_facilities.h"
#include "host/gtk/desktop_services.h"
#include "host/gtk/glib_ptr.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/page_bridge.h"
#include "host/gtk/program_links.h"
#include "host/gtk/scheme_router.h"
#include "host/gtk/secret_store.h"
#include "host/gtk/single_instance.h"
#include "host/gtk/software_drawing.h"
#include "host/gtk/web_sandbox.h"
#include "host/gtk/web_view_folders.h"
#include "host/gtk/web_view_refusals.h"
#include "host/gtk/web_window.h"
#include "host/gtk/webext/bridge_protocol.h"
#include "host/gtk/window_state_keeper.h"

namespace velmo::host::gtk {

namespace fs = std::filesystem;

struct GtkHost::State {
  explicit State(GtkHostOptions o)
      : options(std::move(o)),
        bridge(std::make_shared<PageBridge>(std::string(kAppOrigin), options.max_raw_body)),
        schemes(std::make_shared<SchemeRouter>()) {}

  GtkHostOptions options;
  // Given by build(), before anything reads it.
  std::optional<HostSetup> setup;
  HostConfig config;
  fs::path bridge_folder;
  GtkWindows windows;
  std::shared_ptr<PageBridge> bridge;
  std::shared_ptr<SchemeRouter> schemes;
  DesktopNotifier notifier;
  DesktopOpener opener;
  NativeDialogs dialogs;
  LoopControl process;
  IndicatorTray tray;
  KeyGrabShortcuts shortcuts;
  DesktopEntryDeepLinks deep_links;
  WindowStateKeeper window_state;
  std::optional<SingleInstance> instance;
  SecretServiceStore credentials;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  std::optional<SandboxProbe> sandbox_probe;
  // What the sandboxed web process may read of ours, beside the system's own folders.
  std::vector<fs::path> sandbox_paths;

  static void on_initialize_extensions(WebKitWebContext* context, gpointer self);
  static gboolean start(gpointer self);
  static void on_window_mapped(GtkWidget* window, gpointer self);
  static gboolean on_later_start(gint fd, GIOCondition condition, gpointer self);
  std::expected<std::filesystem::path, std::string> instance_folder() const;
  std::expected<void, std::string> claim_single_instance();
  static void restart_program(State& state);
  void create_web_context();
  void enclose_web_process();
  // Main thread: a hidden window whose page talks through the bridge.
  std::shared_ptr<WebWindow> make_window(const WindowSpec& spec);
};

namespace {

// Where the user's own files live; the extension must never be loaded from there.
std::vector<fs::path> user_folders(const core::AppFolders& folders) {
  std::vector<fs::path> found;
  for (const auto* folder : {&folders.data, &folders.config, &folders.cache, &folders.state}) {
    if (*folder) found.push_back(**folder);
  }
  return found;
}

// GLib, and through it GTK, GIO, fontconfig and WebKit, finds the user's folders itself and takes
// a relative value as it stands, beneath the working folder. Such a value gives way to the base
// the program's own folders were derived from, so that one run keeps one tree; a relative
// runtime folder goes, and GLib's stand-in for it is the cache folder, as the program's is.
// So does a runtime folder the program found unusable (gone, or another user's): GLib and WebKit
// would make their sockets there. Before anything asks GLib for them: it keeps the first answers.
void settle_base_folders(const core::AppFolders& folders) {
  const std::pair<const char*, const std::optional<fs::path>*> bases[] = {
      {"XDG_DATA_HOME", &folders.data},
      {"XDG_CONFIG_HOME", &folders.config},
      {"XDG_CACHE_HOME", &folders.cache},
      {"XDG_STATE_HOME", &folders.state}};
  for (const auto& [name, folder] : bases) {
    const char* value = g_getenv(name);
    if (value == nullptr || *value == '\0' || fs::path(value).is_absolute()) continue;
    if (*folder) {
      g_setenv(name, (*folder)->parent_path().c_str(), TRUE);
    } else {
      g_unsetenv(name);
    }
  }
  // The cache folder stands in: GLib's stand-in without the variable is that same folder.
  if (!folders.runtime || folders.runtime == folders.cache) g_unsetenv("XDG_RUNTIME_DIR");
}

std::string app_name(const HostConfig& config) {
  for (const auto& window : config.windows) {
    if (window.label == "main" && !window.title.empty()) return window.title;
  }
  return config.identifier;
}

SchemeResponse no_front_end(const SchemeRequest&) {
  SchemeResponse response;
  response.status = 404;
  response.headers.emplace_back("Content-Type", "text/plain");
  const std::string text = "no front end is embedded in this build";
  response.body.assign(text.begin(), text.end());
  return response;
}

// WebKit's media player loads only the schemes this names and finds their GStreamer source
// through GST_PLUGIN_PATH; the web process inherits both, and the cache root, from here. Must run
// before the first web process starts. The root is made here because the sandbox admits only
// folders that exist when the web process starts, and a link or anything else at its name gives
// way to a fresh folder, so the sandbox is never handed what a link names. Whether the root is
// there.
bool prepare_media_playback(const fs::path& plugin_folder, const fs::path& cache_root) {
  const bool made =
      core::open_own_folder(cache_root, {.make = true, .replace_other = true}).has_value();
  std::string plugins = plugin_folder.string();
  if (const char* existing = g_getenv("GST_PLUGIN_PATH"); existing && *existing) {
    plugins += ":";
    plugins += existing;
  }
  g_setenv("GST_PLUGIN_PATH", plugins.c_str(), TRUE);
  g_setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", "velmo-media", TRUE);
  g_setenv(gst::kMediaRootVariable, cache_root.c_str(), TRUE);
  return made;
}

fs::path default_media_plugin_folder() {
  return default_bridge_folder().parent_path() / gst::kPluginFolderName;
}

}  // namespace

void GtkHost::State::on_initialize_extensions(WebKitWebContext* context, gpointer self) {
  auto* state = static_cast<State*>(self);
  webkit_web_context_set_web_extensions_directory(context, state->bridge_folder.c_str());
  const std::string origin(kAppOrigin);
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new(bridge::kInitType, origin.c_str(), bridge::kProtocolVersion));
}

// The web process's own budget; a 512 MiB answer held by the page fits well within it.
constexpr guint kWebMemoryLimitMiB = 2048;

void GtkHost::State::create_web_context() {
  // Browser data persist between runs, beside the program's other per-user state; where those
  // folders cannot be had as the sandbox needs them, nothing is kept.
  const WebViewFolders own = prepare_web_view_folders(setup->folders.state, setup->folders.cache);
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
      own.data
          ? webkit_website_data_manager_new("base-data-directory", own.data->c_str(),
                                            "base-cache-directory", own.cache->c_str(), nullptr)
          : webkit_website_data_manager_new_ephemeral());
  // One long-lived page: pressure releases caches and collects early instead of growing to the
  // machine's size; a process is never killed for its size.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.66);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
  context = GObjectPtr<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                   "memory-pressure-settings", pressure, nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  enclose_web_process();
  refuse_downloads(context.get());
  g_signal_connect(context.get(), "initialize-web-extensions", G_CALLBACK(on_initialize_extensions),
                   this);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  auto register_scheme = [&](const std::string& scheme, SchemeHandler handler) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    schemes->add(context.get(), scheme, std::move(handler), setup->runtime.get());
  };
  register_scheme(std::string(kAppScheme),
                  serve_with(config.frontend ? config.frontend : no_front_end));
  for (auto& [scheme, handler] : setup->schemes) register_scheme(scheme, handler);

  content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const std::string pattern = std::string(kAppOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  const std::string source(bridge_script());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);
}

// Before the first web view. Read-only, and nothing else of the user's home: the web process
// loads the page extension and the playback element, and the element reads the media cache.
void GtkHost::State::enclose_web_process() {
  auto usable = sandbox_probe->result();
  sandbox_probe.reset();
  if (!usable) {
    std::fprintf(stderr, "velmo: the web process runs without its sandbox: %s\n",
                 usable.error().c_str());
    return;
  }
  webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
  if (const auto gap = sandbox_cannot_contain()) {
    std::fprintf(stderr, "velmo: the sandbox cannot contain the web process: %s\n", gap->c_str());
  }
  if (setup->folders.cache) place_media_registry(*setup->folders.cache / "gstreamer-1.0");
  // WebKit ends the program on a path it cannot resolve to a folder.
  for (const auto& path : sandbox_paths) {
    if (!sandbox_path_unfit(path)) {
      webkit_web_context_add_path_to_sandbox(context.get(), path.c_str(), TRUE);
    }
  }
}

// The new program must be able to take the lock, so it is let go first; exec keeps nothing else
// open (every descriptor of ours is close-on-exec). Returns only when exec failed.
void GtkHost::State::restart_program(State& state) {
  const std::vector<std::string> args = state.process.arguments();
  state.instance.reset();
  // The new program chooses how to draw, and where the media registry lies, afresh.
  for (const auto& names : {software_drawing_variables(), web_sandbox_variables()}) {
    for (const auto& name : names) g_unsetenv(name.c_str());
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "velmo: cannot restart: %s\n", core::last_os_error_text().c_str());
}

// The instance's folder, made: the state folder's, for every start of the user on this machine.
// The state folder may be missing yet in a new home, and another program may have left anything
// at its name: it is opened as the program's other own folders are, links on the way followed and
// anything but a folder at its name replaced. Where the folder still cannot be had (a state
// folder a start through sudo left as root's), a runtime folder of the session's own serves and
// the line says why; a start without one cannot run there either, so no two instances run.
std::expected<fs::path, std::string> GtkHost::State::instance_folder() const {
  const core::AppFolders& folders = setup->folders;
  if (!folders.instance) {
    return std::unexpected(
        std::string("single instance: no state folder (neither XDG_STATE_HOME nor HOME is "
                    "absolute) and no runtime folder"));
  }
  const fs::path& folder = *folders.instance;
  if (!folders.state || folder.parent_path() != *folders.state) return folder;
  std::string failed;
  if (auto state = core::open_own_folder(*folders.state, {.make = true, .replace_other = true});
      !state) {
    failed = core::own_folder_failure(*folders.state, state.error());
  } else if (auto made = private_folder(folder); !made) {
    failed = made.error();
  }
  if (failed.empty()) return folder;
  if (!folders.runtime || folders.runtime == folders.cache) {
    return std::unexpected("single instance: " + failed);
  }
  std::fprintf(stderr, "velmo: single instance: %s; its lock is in %s instead\n", failed.c_str(),
               folders.runtime->c_str());
  return *folders.runtime;
}

// Runs before the display is opened, so that a later start needs none.
std::expected<void, std::string> GtkHost::State::claim_single_instance() {
  StartMessage own{process.arguments(), process.working_folder().string()};
  // An earlier version may still run after an upgrade, its lock where it kept it.
  auto earlier = hand_over_to_earlier(core::earlier_instance_folders(setup->folders), own);
  if (!earlier) return std::unexpected("single instance: " + earlier.error());
  std::optional<SingleInstance> claimed;
  if (!*earlier) {
    auto folder = instance_folder();
    if (!folder) return std::unexpected(folder.error());
    auto acquired = SingleInstance::acquire(*folder, own);
    if (!acquired) return std::unexpected("single instance: " + acquired.error());
    claimed = std::move(*acquired);
  }
  if (!claimed || claimed->handed_over()) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  instance = std::move(*claimed);
  g_unix_fd_add(instance->listener(), G_IO_IN, on_later_start, this);
  return {};
}

gboolean GtkHost::State::on_later_start(gint fd, GIOCondition, gpointer self) {
  auto* state = static_cast<State*>(self);
  auto peer = std::make_shared<core::UniqueFd>(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!*peer) return G_SOURCE_CONTINUE;
  // Read off the loop, so that a peer spreading its line out holds neither the window nor the
  // tray; the host lives as long as the process.
  state->setup->runtime.get().spawn_blocking([state, peer] {
    auto start = receive_start(peer->get(), ::getuid());
    peer->reset();
    post_to_main([state, start = std::move(start)]() mutable {
      if (!start) {
        std::fprintf(stderr, "velmo: %s\n", start.error().c_str());
      } else if (state->setup->on_second_instance) {
        state->setup->on_second_instance(std::move(start->args), std::move(start->cwd));
      }
    });
  });
  return G_SOURCE_CONTINUE;
}

gboolean GtkHost::State::start(gpointer self) {
  auto* state = static_cast<State*>(self);
  // The web and network processes start and the page is requested while the set-up step runs;
  // the page's calls and requests reach the loop only after this callback, so no command can
  // arrive before the set-up step has run.
  for (const auto& spec : state->config.windows) {
    if (auto window = state->windows.web_window(spec.label)) {
      window->load(front_end_uri(spec.url));
    }
  }
  if (state->setup->setup) {
    if (auto r = state->setup->setup(); !r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      state->process.exit(core::kFatalExitCode);
      return G_SOURCE_REMOVE;
    }
  }
  return G_SOURCE_REMOVE;
}

void GtkHost::State::on_window_mapped(GtkWidget*, gpointer self) {
  static_cast<State*>(self)->tray.window_shown();
}

GtkHost::GtkHost(GtkHostOptions options) : state_(std::make_unique<State>(std::move(options))) {}

GtkHost::~GtkHost() = default;

Ports GtkHost::ports() {
  return Ports{&state_->windows,    state_->bridge.get(), &state_->notifier, &state_->opener,
               &state_->dialogs,    &state_->process,     &state_->tray,     &state_->shortcuts,
               &state_->deep_links, &state_->credentials};
}

std::expected<void, std::string> GtkHost::build(HostSetup setup, HostConfig config) {
  adopt_main_thread();
  State& state = *state_;
  state.setup.emplace(std::move(setup));
  state.config = std::move(config);
  settle_base_folders(state.setup->folders);
  g_set_prgname(state.config.identifier.c_str());
  g_set_application_name(app_name(state.config).c_str());
  for (const auto& facility : state.setup->facilities) {
    if (facility.facility != Facility::single_instance) continue;
    if (auto claimed = state.claim_single_instance(); !claimed) return claimed;
  }
  // Bubblewrap runs while GTK starts; WebKit is handed the buses' addresses checked.
  SandboxPlaces places = SandboxPlaces::of_this_process();
  hand_over_bus_addresses(places);
  state.sandbox_probe = SandboxProbe::start(kBubblewrapProgram, places);
  if (auto refused = state.sandbox_probe->refused()) return std::unexpected(*refused);
  // Before GDK and WebKit read how to draw.
  choose_drawing();
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display"));
  }
  // WebKit binds the display's places as the display GDK opened decides.
  state.sandbox_probe->display_opened(opened_display_kind());
  if (auto refused = state.sandbox_probe->refused()) return std::unexpected(*refused);

  const fs::path folder =
      state.options.bridge_folder.empty() ? default_bridge_folder() : state.options.bridge_folder;
  auto checked = checked_bridge_folder(folder, user_folders(state.setup->folders));
  if (!checked) return std::unexpected(checked.error());
  // WebKit hands the folder to the web process as UTF-8 text.
  auto bridge = plainly_named(*checked, own_link(state.setup->folders, kBridgeFolderName));
  if (!bridge) return std::unexpected("the page bridge folder cannot be named: " + bridge.error());
  state.bridge_folder = *bridge;
  state.sandbox_paths.push_back(state.bridge_folder);

  for (const auto& facility : state.setup->facilities) {
    switch (facility.facility) {
      case Facility::notification:
        state.notifier.init(app_name(state.config));
        break;
      case Facility::deep_link:
        if (auto named = state.deep_links.configure(state.config.identifier, app_name(state.config),
                                                    state.setup->folders);
            !named) {
          return named;
        }
        break;
      case Facility::window_state:
        if (facility.settings.is_object() && facility.settings.contains("file") &&
            facility.settings["file"].is_string()) {
          if (state.setup->folders.data) {
            state.window_state.configure(*state.setup->folders.data /
                                         facility.settings["file"].get<std::string>());
          }
        }
        break;
      case Facility::global_shortcut:
        state.shortcuts.set_handler(state.setup->on_global_shortcut);
        break;
      default:
        break;
    }
  }
  if (state.setup->folders.runtime) state.tray.set_icon_folder(*state.setup->folders.runtime);
  if (state.setup->media_cache_root) {
    const fs::path folder = state.options.media_plugin_folder.empty()
                                ? default_media_plugin_folder()
                                : state.options.media_plugin_folder;
    // GST_PLUGIN_PATH is a list of text separated by ":", and the sandbox resolves its entries'
    // links itself.
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    auto plugins = plainly_held(ec ? folder : real,
                                own_link(state.setup->folders, gst::kPluginFolderName), ":");
    if (!plugins) {
      return std::unexpected("the media playback folder cannot be named: " + plugins.error());
    }
    state.sandbox_paths.push_back(*plugins);
    if (prepare_media_playback(*plugins, *state.setup->media_cache_root)) {
      state.sandbox_paths.push_back(*state.setup->media_cache_root);
    }
  }
  state.create_web_context();
  state.bridge->set_invoke(state.setup->invoke, state.setup->json_text_commands);
  return {};
}

std::shared_ptr<WebWindow> GtkHost::State::make_window(const WindowSpec& spec) {
  auto window = std::make_shared<WebWindow>(spec, context.get(), content.get(), config.default_icon,
                                            setup->on_window_event);
  bridge->attach(window->view(), spec.label);
  window->set_webview_handler(setup->on_webview_event);
  return window;
}

int GtkHost::run() {
  State& state = *state_;
  for (const auto& spec : state.config.windows) {
    auto window = state.make_window(spec);
    state.window_state.attach(window->gtk_window(), spec.label);
    g_signal_connect(window->gtk_window(), "map", G_CALLBACK(State::on_window_mapped), &state);
    if (spec.visible) gtk_widget_show(GTK_WIDGET(window->gtk_window()));
    state.windows.add(std::move(window));
  }
  // Windows the page opens later load at once and keep no geometry between runs.
  state.windows.set_maker([&state](const WindowSpec& spec) {
    auto window = state.make_window(spec);
    window->load(front_end_uri(spec.url));
    if (spec.visible) gtk_window_present(window->gtk_window());
    return window;
  });
  g_idle_add_full(G_PRIORITY_HIGH, State::start, &state, nullptr);
  gtk_main();
  state.window_state.save();
  if (state.process.restart_requested()) {
    // The new program must not find the old one's jobs still running.
    core::end_child_runs();
    State::restart_program(state);
  }
  return state.process.exit_code();
}

}  // namespace velmo::host::gtk
