#pragma once
// Moving a window from the page's title bar. The page asks at its press on a drag region; the
// move starts only once the pointer has passed the drag threshold with that press's primary
// button still held (asked of the display), as GTK's own title bars do, so a click stays a click
// (manager_drag.h: the window manager's move, the host's own or GDK's). A release on the page ends
// it, and a resize from an edge as well: one that comes before the window manager took the pointer
// cancels what was asked of it, which would otherwise follow the pointer with no button held.
// Main thread only.

#include <gtk/gtk.h>

namespace velmo::host::gtk {

// Watches the presses, motions and releases that reach `view`, a child of `window`; lives as
// long as the window.
void add_title_drag(GtkWindow* window, GtkWidget* view);

// The page's request for the press it saw: nothing when that press was already let go.
void start_title_drag(GtkWindow* window);

}  // namespace velmo::host::gtk
