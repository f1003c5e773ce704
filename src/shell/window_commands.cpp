#include "shell/window_commands.h"

#include "backend/http/http.h"
#include "ipc/events.h"

namespace velmo::shell {

void show_main_window(ipc::App& app) {
  auto window = app.window(ipc::kMainWindow);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void show_main_window_if_hidden(ipc::App& app) {
  auto window = app.window(ipc::kMainWindow);
  if (!window) return;
  auto visible = window->is_visible();
  if (!visible || *visible) return;
  (void)window->show();
  (void)window->set_focus();
  // The window is up: libcurl loads now, beside the page, rather than before the start or on
  // the first request.
  backend::http::load_ahead(app.runtime());
}

}  // namespace velmo::shell
