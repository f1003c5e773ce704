/*
 * Connects desktop events to the main window and the page. Window, drop, shortcut and tray events
 * each lead to a small action: showing the window, registering dropped paths, telling the page, or
 * quitting. Where the page is told of a shortcut or tray choice, the window is shown first.
 * Failures to emit are ignored, and a shortcut that cannot be registered is only printed.
 */
#include "shell/handlers.h"

#include <chrono>
#include <cstdio>

#include "files/native_paths.h"
#include "ipc/events.h"
#include "shell/launch.h"
#include "shell/window_commands.h"

namespace velmo::shell {

void on_main_window_event(ipc::App& app, const host::WindowEvent& event) {
  if (event.kind == host::WindowEventKind::close_requested && event.label == ipc::kMainWindow) {
    // Closing never ends the program; the page decides what follows.
    if (event.prevent_close) *event.prevent_close = true;
    (void)app.events().emit(ipc::event::close_requested, host::EventTarget::all(), nullptr);
  }
  // A drop on any window makes the dropped files readable by the page.
  if (event.kind == host::WindowEventKind::file_drop) {
    files::register_chosen_paths(app, event.paths);
  }
}

void on_webview_drag_drop(ipc::App& app, const host::WebviewEvent& event) {
  if (event.kind == host::WebviewEventKind::drop) files::register_chosen_paths(app, event.paths);
}

void on_global_shortcut(ipc::App& app, const std::string&, host::ShortcutState state) {
  // The handler receives the key's state, so without this a release would trigger the action a
  // second time.
  if (state != host::ShortcutState::pressed) return;
  show_main_window(app);
  (void)ipc::emit_to_main_without_payload(app, ipc::event::global_quick);
}

void on_tray_menu_event(ipc::App& app, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "generate") {
    show_main_window(app);
    (void)ipc::emit_to_main_without_payload(app, ipc::event::tray_quick_generate);
  } else if (item_id == "quit") {
    app.process().exit(kQuitExitCode);
  }
}

void on_tray_icon_event(ipc::App& app, const host::TrayEvent& event) {
  // A click is reported with a button state; acting only on "up" opens the window once per click.
  if (event.kind == host::TrayEvent::Kind::click && event.button == host::TrayButton::left &&
      event.state == host::TrayButtonState::up) {
    show_main_window(app);
  }
}

void register_global_shortcut(ipc::App& app) {
  const std::string text(kGlobalAccelerator);
  // Starts as success; a bad accelerator, a missing service and a refused registration all end up
  // here and share one message.
  std::expected<void, std::string> registered;
  if (auto accelerator = host::parse_accelerator(text); !accelerator) {
    registered = std::unexpected(accelerator.error());
  } else if (!app.ports().shortcuts) {
    registered = std::unexpected(std::string("no global-shortcut service"));
  } else {
    registered = app.ports().shortcuts->register_shortcut(text, *accelerator);
  }
  if (!registered)
    std::fprintf(stderr, "%s is unavailable: %s\n", text.c_str(), registered.error().c_str());
}

void show_main_window_fallback(ipc::App& app) {
  auto launch = app.state<Launch>();
  if (!launch) return;
  // The callback holds `app` by reference, so `app` must still exist when the three seconds are
  // over.
  launch->after(std::chrono::seconds(3), [&app] { show_main_window_if_hidden(app); });
}

}  // namespace velmo::shell
