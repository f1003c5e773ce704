#include "host/gtk/title_drag.h"

#include <cmath>
#include <memory>

#include "host/gtk/manager_drag.h"

namespace velmo::host::gtk {

namespace {

struct TitleDrag {
  GtkWindow* window = nullptr;
  GtkWidget* view = nullptr;
  // The last press of the primary button on the view: still held, where it was (root
  // coordinates, logical pixels: at a scale of 2 it may lie between two) and the time of its last
  // event.
  bool held = false;
  double start_x = 0, start_y = 0;
  guint32 time = GDK_CURRENT_TIME;
  bool asked = false;   // the page asked to move the window from this press
  bool moving = false;  // the move started
};

TitleDrag* drag_of(gpointer data) {
  return static_cast<TitleDrag*>(data);
}

// From where the press was: the window catches up with the pointer at x,y.
void begin_move(TitleDrag& drag, double x, double y) {
  drag.asked = false;
  drag.moving = true;
  begin_window_move(drag.window, drag.start_x, drag.start_y, drag.time);
  follow_window_drag(drag.window, x, y);
}

bool past_threshold(const TitleDrag& drag, double x, double y) {
  const auto whole = [](double v) { return static_cast<int>(std::lround(v)); };
  return gtk_drag_check_threshold(drag.view, whole(drag.start_x), whole(drag.start_y), whole(x),
                                  whole(y));
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  TitleDrag& drag = *drag_of(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  drag.held = true;
  drag.start_x = event->x_root;
  drag.start_y = event->y_root;
  drag.time = event->time;
  drag.asked = false;
  drag.moving = false;
  return FALSE;
}

// The motions of a press that moves the window are the move's: the page would otherwise take
// them for a drag of its own (a selection, a drag of its content) that never sees its release.
gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  TitleDrag& drag = *drag_of(data);
  if (!drag.held) return FALSE;
  if ((event->state & GDK_BUTTON1_MASK) == 0) {
    drag.held = drag.asked = false;  // its release went elsewhere
    return FALSE;
  }
  drag.time = event->time;
  if (drag.moving) {
    // The host's own move follows; the window manager's has not taken the pointer yet.
    follow_window_drag(drag.window, event->x_root, event->y_root);
    return TRUE;
  }
  if (drag.asked && past_threshold(drag, event->x_root, event->y_root)) {
    // This motion may be older than a release the display already has.
    if (!primary_held_at(drag.view)) {
      drag.held = drag.asked = false;
      return FALSE;
    }
    begin_move(drag, event->x_root, event->y_root);
    return TRUE;
  }
  return FALSE;
}

// Nor does the page hear of the pointer leaving for the window manager's grab while the button
// is down: it would take that for a drag of its own as well.
gboolean on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  const TitleDrag& drag = *drag_of(data);
  return drag.moving && (event->state & GDK_BUTTON1_MASK) != 0 ? TRUE : FALSE;
}

// The page's releases end a move, and a resize from an edge: the pointer is no longer held to
// the edge once the resize was asked of the window manager. The release of a press that moved
// the window is the move's, as its motions are.
gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  TitleDrag& drag = *drag_of(data);
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  const bool moved = drag.moving;
  drag.held = drag.asked = drag.moving = false;
  end_window_drag(drag.window);
  return moved ? TRUE : FALSE;
}

}  // namespace

void add_title_drag(GtkWindow* window, GtkWidget* view) {
  // The window owns the state: it goes with the window.
  auto owned = std::make_unique<TitleDrag>(TitleDrag{.window = window, .view = view});
  TitleDrag* drag = owned.get();
  g_object_set_data_full(G_OBJECT(window), "velmo-title-drag", owned.release(),
                         [](gpointer data) { std::unique_ptr<TitleDrag>(drag_of(data)).reset(); });
  gtk_widget_add_events(view,
                        GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), drag);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), drag);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), drag);
  g_signal_connect(view, "enter-notify-event", G_CALLBACK(on_crossing), drag);
  g_signal_connect(view, "leave-notify-event", G_CALLBACK(on_crossing), drag);
}

void start_title_drag(GtkWindow* window) {
  auto* drag = drag_of(g_object_get_data(G_OBJECT(window), "velmo-title-drag"));
  if (!drag || !drag->held) return;
  drag->asked = true;
  // The pointer may have passed the threshold before the page asked.
  const auto at = primary_held_at(drag->view);
  if (!at) return;  // let go: its release is on its way
  if (past_threshold(*drag, at->x, at->y)) begin_move(*drag, at->x, at->y);
}

}  // namespace velmo::host::gtk
