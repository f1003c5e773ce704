#include "host/gtk/gtk_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "host/gtk/bridge_folder.h"
#include "host/gtk/bridge_script.h"
#include "host/gtk/desktop_services.h"
#include "host/gtk/glib_ptr.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/page_bridge.h"
#include "host/gtk/scheme_router.h"
#include "host/gtk/secret_store.h"
#include "host/gtk/web_window.h"
#include "host/gtk/webext/bridge_protocol.h"

namespace velmo::host::gtk {

namespace fs = std::filesystem;

struct GtkHost::State {
  explicit State(GtkHostOptions o)
      : options(std::move(o)),
        bridge(std::make_shared<PageBridge>(std::string(kAppOrigin), options.max_raw_body)),
        schemes(std::make_shared<SchemeRouter>()) {}

  GtkHostOptions options;
  HostSetup setup;
  HostConfig config;
  fs::path bridge_folder;
  GtkWindows windows;
  std::shared_ptr<PageBridge> bridge;
  std::shared_ptr<SchemeRouter> schemes;
  DesktopNotifier notifier;
  DesktopOpener opener;
  NativeDialogs dialogs;
  LoopControl process;
  SecretServiceStore credentials;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;

  static void on_initialize_extensions(WebKitWebContext* context, gpointer self);
  static gboolean start(gpointer self);
  void create_web_context();
};

namespace {

fs::path user_folder(const char* base, const std::string& identifier, const char* leaf) {
  return fs::path(base) / identifier / leaf;
}

// Where the user's own files live; the extension must never be loaded from there.
std::vector<fs::path> user_folders(const std::string& identifier) {
  return {
      fs::path(g_get_user_data_dir()) / identifier, fs::path(g_get_user_config_dir()) / identifier,
      fs::path(g_get_user_cache_dir()) / identifier, fs::path(g_get_user_state_dir()) / identifier};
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

}  // namespace

void GtkHost::State::on_initialize_extensions(WebKitWebContext* context, gpointer self) {
  auto* state = static_cast<State*>(self);
  webkit_web_context_set_web_extensions_directory(context, state->bridge_folder.c_str());
  const std::string origin(kAppOrigin);
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new(bridge::kInitType, origin.c_str(), bridge::kProtocolVersion));
}

void GtkHost::State::create_web_context() {
  // Browser data persist between runs, beside the program's other per-user state.
  const std::string data =
      user_folder(g_get_user_state_dir(), config.identifier, "webview").string();
  const std::string cache =
      user_folder(g_get_user_cache_dir(), config.identifier, "webview").string();
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  context = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
  g_signal_connect(context.get(), "initialize-web-extensions", G_CALLBACK(on_initialize_extensions),
                   this);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  auto register_scheme = [&](const std::string& scheme, SchemeHandler handler) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    schemes->add(context.get(), scheme, std::move(handler));
  };
  register_scheme(std::string(kAppScheme),
                  serve_with(config.frontend ? config.frontend : no_front_end));
  for (auto& [scheme, handler] : setup.schemes) register_scheme(scheme, handler);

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

gboolean GtkHost::State::start(gpointer self) {
  auto* state = static_cast<State*>(self);
  if (state->setup.setup) {
    if (auto r = state->setup.setup(); !r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      state->process.exit(1);
      return G_SOURCE_REMOVE;
    }
  }
  // Pages load only now, so no command can arrive before the set-up step has run.
  for (const auto& spec : state->config.windows) {
    if (auto window = state->windows.web_window(spec.label)) {
      window->load(std::string(kAppOrigin) + "/" + spec.url);
    }
  }
  return G_SOURCE_REMOVE;
}

GtkHost::GtkHost(GtkHostOptions options) : state_(std::make_unique<State>(std::move(options))) {}

GtkHost::~GtkHost() = default;

Ports GtkHost::ports() {
  return Ports{&state_->windows, state_->bridge.get(), &state_->notifier,   &state_->opener,
               &state_->dialogs, &state_->process,     &state_->credentials};
}

std::expected<void, std::string> GtkHost::build(HostSetup setup, HostConfig config) {
  adopt_main_thread();
  State& state = *state_;
  state.setup = std::move(setup);
  state.config = std::move(config);
  g_set_prgname(state.config.identifier.c_str());
  g_set_application_name(app_name(state.config).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display"));
  }

  const fs::path folder =
      state.options.bridge_folder.empty() ? default_bridge_folder() : state.options.bridge_folder;
  auto checked = checked_bridge_folder(folder, user_folders(state.config.identifier));
  if (!checked) return std::unexpected(checked.error());
  state.bridge_folder = *checked;

  for (const auto& facility : state.setup.facilities) {
    if (facility.facility == Facility::notification) state.notifier.init(app_name(state.config));
  }
  state.create_web_context();
  state.bridge->set_invoke(state.setup.invoke);
  return {};
}

int GtkHost::run() {
  State& state = *state_;
  for (const auto& spec : state.config.windows) {
    auto window =
        std::make_shared<WebWindow>(spec, state.context.get(), state.content.get(),
                                    state.config.default_icon, state.setup.on_window_event);
    state.bridge->attach(window->view(), spec.label);
    state.windows.add(std::move(window));
  }
  g_idle_add_full(G_PRIORITY_HIGH, State::start, &state, nullptr);
  gtk_main();
  return state.process.exit_code();
}

}  // namespace velmo::host::gtk
