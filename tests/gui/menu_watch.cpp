/*
 * A hook on GTK's "map" signal sees widgets of every kind as they are shown, and passes menus to
 * an idle callback that reads, closes and prints them.
 */
#include "menu_watch.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "core/json.h"

namespace velmo::gui {

namespace {

std::string label_of(GtkWidget* child) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(child)) return "-";
  const char* text = GTK_IS_MENU_ITEM(child) ? gtk_menu_item_get_label(GTK_MENU_ITEM(child)) : "";
  std::string label;
  for (const char* c = text ? text : ""; *c; ++c) {
    // "_Copy" becomes "Copy"; a doubled underscore is dropped whole.
    if (*c != '_') label += *c;  // the mnemonic's mark
  }
  return label;
}

gboolean report_menu(gpointer data) {
  GtkWidget* menu = GTK_WIDGET(data);
  core::Json labels = core::Json::array();
  GtkWidget* download = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* i = children; i; i = i->next) {
    GtkWidget* child = GTK_WIDGET(i->data);
    // Hidden items are neither reported nor chosen.
    if (!gtk_widget_get_visible(child)) continue;
    labels.push_back(label_of(child));
    if (labels.back() == "Download Linked File") download = child;
  }
  g_list_free(children);
  if (download) gtk_menu_item_activate(GTK_MENU_ITEM(download));
  gtk_menu_popdown(GTK_MENU(menu));
  // Gives back the reference on_map took to keep the menu alive until this idle ran.
  g_object_unref(menu);
  // The detail is JSON text inside a string, so a reader parses twice.
  const core::Json line{{"check", "menu"}, {"ok", true}, {"detail", core::write_json(labels)}};
  std::printf("GUI %s\n", core::write_json(line).c_str());
  // Piped output is block-buffered, so a waiting reader would otherwise not see the line yet.
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
  // Once it is shown: an idle comes after the menu's own set-up.
  if (GTK_IS_MENU(widget)) g_idle_add(report_menu, g_object_ref(widget));
  // TRUE keeps the hook installed; FALSE would remove it after the first mapped widget.
  return TRUE;
}

}  // namespace

void watch_menus() {
  g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, nullptr, nullptr);
}

}  // namespace velmo::gui
