#pragma once
// The window's move from the title bar and its resize from an edge, once a held press has passed
// the drag threshold: whether the press is still held, asked of the display, since the events
// queued so far may not hold its release yet and a move or resize started after it would follow
// the pointer with no button held; the start, from the press point in the screen's own pixels (at
// a scale of 2 a press may lie between two logical ones); and its end at a release that reaches
// the window. Where the window manager gives up a move or resize asked of it at such a release,
// it is the manager's; elsewhere the host moves and resizes the window itself while the press is
// held. GDK's own where no window manager runs. Main thread only.

#include <gtk/gtk.h>

#include <optional>

namespace velmo::host::gtk {

// Where the pointer is now (root coordinates, logical pixels), while the primary button is down.
struct PointerAt {
  double x = 0, y = 0;
};
std::optional<PointerAt> primary_held_at(GtkWidget* widget);

// Moves `window` with the press at root_x,root_y (logical pixels, as GDK's events give them).
void begin_window_move(GtkWindow* window, double root_x, double root_y, guint32 time);

// Resizes `window` from its `edge` for the press at root_x,root_y, within its size hints.
void begin_window_resize(GtkWindow* window, GdkWindowEdge edge, double root_x, double root_y,
                         guint32 time);

// The held press's pointer at root_x,root_y: a move or resize the host makes follows it.
void follow_window_drag(GtkWindow* window, double root_x, double root_y);

// A release of the primary button that reached the window, anywhere in it: ends the host's move
// or resize, or cancels the window manager's that it had not taken the pointer for yet
// (_NET_WM_MOVERESIZE_CANCEL). GDK's own takes its release itself.
void end_window_drag(GtkWindow* window);

}  // namespace velmo::host::gtk
