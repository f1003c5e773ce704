#include "shell/setup.h"

#include <memory>

#include "files/native_paths.h"
#include "shell/handlers.h"
#include "shell/launch.h"

namespace velmo::shell {

namespace {

host::Rgba background_for(const std::expected<host::Theme, std::string>& theme) {
  if (theme && *theme == host::Theme::dark) return host::Rgba{9, 9, 13, 255};
  return host::Rgba{255, 255, 255, 255};
}

}  // namespace

std::vector<host::TrayMenuEntry> tray_menu() {
  return {{"open", "Open Velmo", false},
          {"generate", "Quick Generate", false},
          {"", "", true},
          {"quit", "Quit Velmo", false}};
}

std::expected<void, std::string> setup_app(ipc::App& app) {
  // 1. The registry of chosen files and allowed folders; a missing or bad file gives an empty one.
  if (!app.manage(files::load_native_paths(app))) {
    return std::unexpected(std::string("NativePaths is registered twice"));
  }
  auto launch = app.state<Launch>();
  if (!launch) return std::unexpected(std::string("the launch state is missing"));

  // 2-3. The tray icon with its menu.
  host::TraySpec tray;
  tray.id = "velmo-tray";
  tray.tooltip = "Velmo";
  tray.icon = launch->icon();
  if (!tray.icon.valid()) return std::unexpected(std::string("app icon"));
  tray.menu = tray_menu();
  tray.menu_on_left_click = false;
  tray.on_menu_event = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  tray.on_icon_event = [&app](const host::TrayEvent& e) { on_tray_icon_event(app, e); };
  if (!app.ports().tray) return std::unexpected(std::string("the host has no tray"));
  if (auto built = app.ports().tray->build(std::move(tray)); !built) {
    return std::unexpected(built.error());
  }

  // 4. The window's background follows the system theme; nothing here may stop the start.
  if (auto window = app.window(ipc::kMainWindow)) {
    const host::Rgba color = background_for(window->theme());
    if (window->set_background_color(color)) (void)window->set_webview_background_color(color);
  }

  // 5-6. The delayed show and the shortcut's registration run on their own.
  show_main_window_fallback(app);
  app.runtime().spawn_blocking([&app] { register_global_shortcut(app); });

  // 7. The command line's files are chosen before the page can hear of them.
  const std::vector<std::string> args = app.process().arguments();
  const std::vector<std::string> files = file_arguments(args, app.process().working_folder());
  const std::vector<std::filesystem::path> paths(files.begin(), files.end());
  files::register_chosen_paths(app, paths);
  const std::vector<std::string> link = launch->current_link();
  std::optional<std::string> start_link;
  if (!link.empty()) start_link = link.front();
  if (!files.empty() || start_link) emit_startup_files_later(app, files, start_link);

  // 8. The program's URL schemes for the current user; a failure ends the start.
  for (const auto& scheme : launch->schemes()) {
    if (!app.ports().deep_links) return std::unexpected(std::string("the host has no deep links"));
    if (auto registered = app.ports().deep_links->register_scheme(scheme); !registered) {
      return std::unexpected(registered.error());
    }
  }

  // 9. Links opened while the program runs.
  app.events().listen(std::string(ipc::event::deep_link_new_url), host::EventTarget::all(),
                      [&app](std::string_view payload) { on_deep_link_opened(app, payload); });
  return {};
}

}  // namespace velmo::shell
