#pragma once
// The web-view application host as the start-up sequence drives it: facilities, callbacks, the
// windows of the configuration, the event loop.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app_folders.h"
#include "core/json.h"
#include "host/credential_store.h"
#include "host/desktop.h"
#include "host/invocation.h"
#include "host/page_events.h"
#include "host/scheme.h"
#include "host/services.h"
#include "host/window.h"

namespace velmo::core {
class Runtime;
}

namespace velmo::host {

enum class Facility {
  single_instance,
  deep_link,
  notification,
  opener,
  dialog,
  process,
  updater,
  window_state,
  global_shortcut,
};

struct FacilitySetup {
  Facility facility;
  core::Json settings;  // null: the facility's defaults
};

// What the host needs of the compiled-in configuration to create the application.
struct HostConfig {
  std::string identifier;
  std::vector<WindowSpec> windows;
  Icon default_icon;
  // URL schemes the program handles for the user ("velmo").
  std::vector<std::string> deep_link_schemes;
  // The embedded front end on the app scheme: a pure function of the request, which the host
  // runs on the blocking pool. Empty when nothing is embedded.
  std::function<SchemeResponse(const SchemeRequest&)> frontend;
};

enum class WindowEventKind { close_requested, file_drop, other };

struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::other;
  std::vector<std::filesystem::path> paths;  // file_drop only
  // A close handler sets this to keep the window open.
  bool* prevent_close = nullptr;
};

enum class WebviewEventKind { drag_enter, drag_over, drag_leave, drop };

struct WebviewEvent {
  std::string label;
  WebviewEventKind kind = WebviewEventKind::drag_over;
  std::vector<std::filesystem::path> paths;
};

enum class ShortcutState { pressed, released };

// Everything the start-up sequence registers before the application is built.
struct HostSetup {
  explicit HostSetup(core::Runtime& runtime) : runtime(runtime) {}

  std::vector<FacilitySetup> facilities;
  std::vector<std::string> managed_states;  // type names, in registration order
  std::map<std::string, SchemeHandler> schemes;
  // The program's own folders, as the core derived them; the host derives none of its own.
  core::AppFolders folders;
  // The application's runtime, on whose blocking pool the host runs what is done off its loop
  // (scheme handlers among it); the host makes none of its own.
  std::reference_wrapper<core::Runtime> runtime;
  // The media cache that <video> and <audio> play "velmo-media" URIs from; none: no playback.
  std::optional<std::filesystem::path> media_cache_root;
  std::function<void(const WindowEvent&)> on_window_event;
  std::function<void(const WebviewEvent&)> on_webview_event;
  std::function<std::expected<void, std::string>()> setup;
  // Returns false when the name is not a command; the host then answers "not found".
  std::function<bool(Invocation&)> invoke;
  // Commands whose JSON payload is handed over unread, as JsonText: their bodies read it with a
  // streaming reader instead of the host building the whole value first.
  std::set<std::string, std::less<>> json_text_commands;
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
  std::function<void(std::string shortcut, ShortcutState state)> on_global_shortcut;
};

// The ports of a running host; each lives as long as the host.
struct Ports {
  WindowRegistry* windows = nullptr;
  PageEvents* page_events = nullptr;
  Notifier* notifier = nullptr;
  Opener* opener = nullptr;
  Dialogs* dialogs = nullptr;
  ProcessControl* process = nullptr;
  Tray* tray = nullptr;
  GlobalShortcuts* shortcuts = nullptr;
  DeepLinkRegistrar* deep_links = nullptr;
  CredentialStore* credentials = nullptr;  // none: the store cannot be opened
};

class ApplicationHost {
 public:
  virtual ~ApplicationHost() = default;
  virtual Ports ports() = 0;
  // Initialises the facilities in order and keeps the callbacks.
  virtual std::expected<void, std::string> build(HostSetup setup, HostConfig config) = 0;
  // Creates the configured windows, runs the setup callback once, then runs the event loop on the
  // calling thread until an exit is requested; returns the exit code.
  virtual int run() = 0;
};

}  // namespace velmo::host
