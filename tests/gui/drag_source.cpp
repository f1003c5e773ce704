// velmo-drag-source X Y URI...: a small window at X,Y from which each drag offers the next URI as
// a file list. It says on standard output when it is shown ("shown"), when a drag begins
// ("begin N"), when its data is asked for ("asked N"), when the target's answer changes the
// drag's action ("action N A") and when the drag ends ("end N dropped|failed").

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> uris;
std::size_t current = 0;
bool failed = false;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void on_action(GdkDragContext* context, GdkDragAction, gpointer) {
  say("action " + std::to_string(current) + " " +
      std::to_string(static_cast<int>(gdk_drag_context_get_selected_action(context))));
}

void on_begin(GtkWidget*, GdkDragContext* context, gpointer) {
  failed = false;
  g_signal_connect(context, "action-changed", G_CALLBACK(on_action), nullptr);
  say("begin " + std::to_string(current));
}

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  const gchar* list[] = {uris[current % uris.size()].c_str(), nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(list));
  say("asked " + std::to_string(current));
}

// No animation back to the source: the drag ends at once.
gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) {
  failed = true;
  return TRUE;
}

void on_end(GtkWidget*, GdkDragContext*, gpointer) {
  say("end " + std::to_string(current) + (failed ? " failed" : " dropped"));
  ++current;
}

gboolean on_shown(GtkWidget*, GdkEvent*, gpointer) {
  say("shown");
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: velmo-drag-source X Y URI...\n");
    return 2;
  }
  for (int i = 3; i < argc; ++i) uris.emplace_back(argv[i]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag"));
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), nullptr);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), nullptr);
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_shown), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
}
