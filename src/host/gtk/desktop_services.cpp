/*
 * Sends notifications, opens or reveals files and links, shows file choosers and ends the event
 * loop, on behalf of tasks that may run on other threads. Work that touches libnotify's state, GTK
 * or the loop is handed to the main thread, while link launching and the file manager's D-Bus call
 * run on the calling thread. Notifications and choosers make the caller wait for the outcome;
 * ending the loop is only posted. Failures of notifications and launches come back as text, and a
 * chooser that was not accepted comes back as an empty result.
 */
#include "host/gtk/desktop_services.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <sys/stat.h>

#include <future>
#include <memory>

#include "core/never_destroyed.h"
#include "core/os.h"
#include "core/shared_library.h"
#include "host/gtk/glib_ptr.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/software_drawing.h"
#include "host/gtk/web_sandbox.h"

namespace velmo::host::gtk {

// ---- notifications ----

namespace {

// The pointer types come from libnotify's header through decltype, so calls are checked against
// the real signatures although the library is not called by its linked names.
struct NotifyApi {
  decltype(&::notify_init) init;
  decltype(&::notify_notification_new) notification_new;
  decltype(&::notify_notification_show) notification_show;
};

std::expected<const NotifyApi*, core::LoadFailure> notify_api() {
  // One instance serves the whole process. The symbol names are plain strings that the compiler
  // cannot compare with the fields, so each must name the function its field was declared from.
  static core::NeverDestroyed<core::OnDemandLibrary<NotifyApi>> library(
      "libnotify.so.4", [](core::SymbolBinder& bind, NotifyApi& api) {
        bind(api.init, "notify_init");
        bind(api.notification_new, "notify_notification_new");
        bind(api.notification_show, "notify_notification_show");
      });
  return library.get().get();
}

}  // namespace

// Keeps the name only; libnotify receives it with the first notification, so a change after that
// has no effect.
void DesktopNotifier::init(const std::string& app_name) {
  app_name_ = app_name;
}

std::expected<void, std::string> DesktopNotifier::notify(std::string_view title,
                                                         std::string_view body) {
  // Fetched before the hop to the main thread, so that loading the library does not hold up the
  // loop.
  auto api = notify_api();
  if (!api) return std::unexpected("notifications are not available: " + api.error().text);
  const NotifyApi& libnotify = **api;
  // A string_view need not end in a null byte, and libnotify takes C strings. The lambda can refer
  // to these copies because run_on_main hands back its result before they go out of scope.
  const std::string title_text(title);
  const std::string body_text(body);
  return run_on_main([&]() -> std::expected<void, std::string> {
    if (!initialised_) {
      ready_ = libnotify.init(app_name_.c_str());
      // Set whether or not init succeeded: a failed init is remembered in ready_ and every later
      // call fails at once instead of trying again.
      initialised_ = true;
    }
    if (!ready_) return std::unexpected(std::string("notifications are not available"));
    auto note = GObjectPtr<NotifyNotification>::adopt(
        libnotify.notification_new(title_text.c_str(), body_text.c_str(), nullptr));
    ErrorSlot error;
    if (!libnotify.notification_show(note.get(), error.out())) {
      return std::unexpected(std::string(error.message()));
    }
    return {};
  });
}

// ---- opener ----

namespace {

std::expected<void, std::string> launch_uri(const char* uri) {
  // The user's programs draw, and keep their media registry, as they would without us.
  auto context = GObjectPtr<GAppLaunchContext>::adopt(g_app_launch_context_new());
  // Unsetting in the launch context changes only the environment of the started program; this
  // process keeps its own variables.
  for (const auto& names : {software_drawing_variables(), web_sandbox_variables()}) {
    for (const auto& name : names) g_app_launch_context_unsetenv(context.get(), name.c_str());
  }
  ErrorSlot error;
  if (!g_app_info_launch_default_for_uri(uri, context.get(), error.out())) {
    return std::unexpected(std::string(error.message()));
  }
  return {};
}

// A file URI made from the path's bytes, whatever their encoding.
std::expected<GCharPtr, std::string> file_uri(const std::filesystem::path& path) {
  ErrorSlot error;
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
  if (!uri) return std::unexpected(std::string(error.message()));
  return uri;
}

// Returns false when there is no session bus, when the call fails or when no answer comes within
// 5000 ms, so the caller can fall back to opening the folder. The error texts are dropped for that
// reason.
bool show_in_file_manager(const char* uri) {
  ErrorSlot error;
  auto bus =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return false;
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  ErrorSlot call_error;
  // g_variant_new consumes the builder, and the call takes over the floating tuple, so neither is
  // freed here.
  GVariantPtr result(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, call_error.out()));
  return result != nullptr;
}

}  // namespace

std::expected<void, std::string> DesktopOpener::open_url(std::string_view url) {
  return launch_uri(std::string(url).c_str());
}

std::expected<void, std::string> DesktopOpener::open_path(const std::filesystem::path& path) {
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  return launch_uri(uri->get());
}

std::expected<std::filesystem::path, std::string> reveal_target(const std::filesystem::path& path) {
  std::error_code error;
  // Resolved against the working folder: with "/home/u" current, "notes.txt" gives
  // "/home/u/notes.txt". The file URI made from the result needs this form.
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return std::unexpected(path.string() + ": " + core::os_error_text(error.value()));
  // The entry itself, so that a link is shown rather than followed.
  struct stat info {};
  if (::lstat(absolute.c_str(), &info) != 0) {
    return std::unexpected(absolute.string() + ": " + core::last_os_error_text());
  }
  return absolute;
}

std::expected<void, std::string> DesktopOpener::reveal_path(const std::filesystem::path& given) {
  auto target = reveal_target(given);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::filesystem::path& path = *target;
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  if (show_in_file_manager(uri->get())) return {};
  const std::filesystem::path folder = path.parent_path();
  // The root is its own parent: for "/" parent_path() is "/" again, and launching it would open
  // the item itself rather than a folder that holds it.
  if (folder.empty() || folder == path) {
    return std::unexpected("no folder to show for " + path.string());
  }
  auto folder_uri = file_uri(folder);
  if (!folder_uri) return std::unexpected(folder_uri.error());
  return launch_uri(folder_uri->get());
}

// ---- dialogs ----

namespace {

enum class DialogKind { folder, file, files, save };

// Carries the answer from the response handler to the waiting thread. It belongs to the posted
// closure first, then to the signal connection, and finally to the handler that frees it.
struct DialogRun {
  std::promise<std::vector<std::filesystem::path>> result;
};

std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> out;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* item = files; item; item = item->next) {
    GCharPtr path(g_file_get_path(G_FILE(item->data)));
    // g_file_get_path gives null for a file without a local path; such entries are left out, so
    // the result can be shorter than the selection.
    if (path) out.emplace_back(path.get());
  }
  g_slist_free_full(files, g_object_unref);
  return out;
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the ownership released when the signal was connected, so this handler must run no
  // more than once for each DialogRun.
  std::unique_ptr<DialogRun> run(static_cast<DialogRun*>(data));
  std::vector<std::filesystem::path> paths;
  // The paths are read before the dialog's reference is dropped, since the chooser holds the
  // selection. Any response but accept leaves the list empty, and the promise is still fulfilled,
  // or the caller would wait forever.
  if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
  g_object_unref(dialog);
  run->result.set_value(std::move(paths));
}

struct DialogSpec {
  DialogKind kind;
  std::string default_name;
  std::vector<FileFilter> filters;
};

// Must run on the main thread. The caller owns the returned reference and has to drop it once the
// answer is read.
GtkFileChooserNative* make_dialog(const DialogSpec& spec) {
  const DialogKind kind = spec.kind;
  const GtkFileChooserAction action = kind == DialogKind::folder
                                          ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : kind == DialogKind::save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (kind == DialogKind::files) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (kind == DialogKind::save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, spec.default_name.c_str());
  }
  for (const auto& filter : spec.filters) {
    // The chooser takes over the floating reference.
    GtkFileFilter* entry = gtk_file_filter_new();
    gtk_file_filter_set_name(entry, filter.name.c_str());
    for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(entry, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, entry);
  }
  return dialog;
}

// The dialog lives on the main loop; the calling task thread waits for the user's answer.
std::vector<std::filesystem::path> run_dialog(DialogSpec spec) {
  // Waiting on a future here would block the very loop that delivers the response, so on the main
  // thread GTK runs a nested loop until the user answers.
  if (on_main_thread()) {
    GtkFileChooserNative* dialog = make_dialog(spec);
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::vector<std::filesystem::path> paths;
    if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    g_object_unref(dialog);
    return paths;
  }
  auto run = std::make_unique<DialogRun>();
  // Taken before run moves into the closure; afterwards this function has no access to the
  // promise.
  auto result = run->result.get_future();
  post_to_main([spec = std::move(spec), run = std::move(run)]() mutable {
    GtkFileChooserNative* dialog = make_dialog(spec);
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), run.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return result.get();
}

std::optional<std::filesystem::path> first(std::vector<std::filesystem::path> paths) {
  if (paths.empty()) return std::nullopt;
  return std::move(paths.front());
}

}  // namespace

std::optional<std::filesystem::path> NativeDialogs::pick_folder() {
  return first(run_dialog({.kind = DialogKind::folder, .default_name = {}, .filters = {}}));
}

std::optional<std::filesystem::path> NativeDialogs::pick_file() {
  return first(run_dialog({.kind = DialogKind::file, .default_name = {}, .filters = {}}));
}

std::vector<std::filesystem::path> NativeDialogs::pick_files() {
  return run_dialog({.kind = DialogKind::files, .default_name = {}, .filters = {}});
}

std::optional<std::filesystem::path> NativeDialogs::save_file(
    std::string_view default_name, const std::vector<FileFilter>& filters) {
  return first(run_dialog(
      {.kind = DialogKind::save, .default_name = std::string(default_name), .filters = filters}));
}

// ---- the event loop ----

void LoopControl::exit(int code) {
  // Stored before the quit is posted, so the code is in place when the loop ends. The quit goes
  // through the main thread because gtk_main_quit acts on the loop running there.
  code_.store(code);
  post_to_main([] { gtk_main_quit(); });
}

void LoopControl::restart() {
  // Set ahead of exit(), so that whoever checks after the loop has ended finds the request
  // together with exit code 0.
  restart_.store(true);
  exit(0);
}

}  // namespace velmo::host::gtk
