#pragma once
// Resize edges of a window without decorations: strips a few pixels wide along its borders, above
// its content, that show the resize cursors and start a resize (manager_drag.h: the window
// manager's, the host's own or GDK's) within the window's size hints. None while it is maximized or
// full screen. Main thread only.

#include <gtk/gtk.h>

namespace velmo::host::gtk {

// Before the window is realized; the edges live as long as the window.
void add_resize_edges(GtkWindow* window);

}  // namespace velmo::host::gtk
