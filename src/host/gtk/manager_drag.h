#pragma once
// What the title bar's move and the resize edges share in asking the window manager to take the
// pointer: whether the press is still held, asked of the display, since the events queued so far
// may not hold its release yet and a manager asked after it would move or resize with no button
// held; and the cancel for a release that comes after the request anyway. Main thread only.

#include <gtk/gtk.h>

#include <optional>

namespace velmo::host::gtk {

// Where the pointer is now (root coordinates), while the primary button is down.
std::optional<GdkPoint> primary_held_at(GtkWidget* widget);

// Asks for a resize of `window` from its `edge`, for the press at root_x,root_y (logical pixels,
// as GDK's events give them). A window manager gets the press in the screen's own pixels: GTK's
// call takes whole logical ones, which at a scale of 2 may miss it by one, and the resize then
// differs from the pointer's way. GDK's own resize where no window manager takes the request.
void begin_manager_resize(GtkWindow* window, GdkWindowEdge edge, double root_x, double root_y,
                          guint32 time);

// Ends a move or resize asked of the window manager before it took the pointer
// (_NET_WM_MOVERESIZE_CANCEL). GDK's own, where no window manager runs, takes its release itself.
void cancel_manager_drag(GtkWindow* window);

}  // namespace velmo::host::gtk
