// velmo-bench-floor: the least a WebKitGTK program does to show a page, the yardstick of the
// program's start. A window whose web view, on a context with the sandbox on, loads a small page
// and is shown when the load finishes. The page reports when it sees itself visible, as the
// benchmark page does, and the driver reads the same "shown" line. It links GTK and WebKit only
// and draws as the program would on this machine.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "host/gtk/software_drawing.h"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title><script>"
    "function seen() {"
    "  if (document.visibilityState === 'visible') "
    "window.webkit.messageHandlers.shown.postMessage(0);"
    "}"
    "document.addEventListener('visibilitychange', seen);"
    "seen();"
    "</script></head><body><h1>floor</h1></body></html>";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show_all(GTK_WIDGET(window));
}

void on_shown(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool reported = false;
  if (reported) return;
  reported = true;
  std::printf("GUI {\"bench\":\"shown\"}\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  velmo::host::gtk::choose_drawing();
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "shown");
  g_signal_connect(content, "script-message-received::shown", G_CALLBACK(on_shown), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 840);  // the program's main window
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_main();
}
