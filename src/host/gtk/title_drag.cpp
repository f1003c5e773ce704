#include "host/gtk/title_drag.h"

#include <memory>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <gdk/gdkx.h>

namespace velmo::host::gtk {

namespace {

constexpr long kMoveResizeCancel = 11;  // _NET_WM_MOVERESIZE_CANCEL
constexpr long kSourceApplication = 1;

struct TitleDrag {
  GtkWindow* window = nullptr;
  GtkWidget* view = nullptr;
  // The last press of the primary button on the view: still held, where it was (root
  // coordinates) and the time of its last event.
  bool held = false;
  int start_x = 0, start_y = 0;
  guint32 time = GDK_CURRENT_TIME;
  bool asked = false;   // the page asked to move the window from this press
  bool moving = false;  // the move was asked of the window manager
};

TitleDrag* drag_of(gpointer data) {
  return static_cast<TitleDrag*>(data);
}

// From where the press was: the window catches up with the pointer's way since then.
void begin_move(TitleDrag& drag) {
  drag.asked = false;
  drag.moving = true;
  gtk_window_begin_move_drag(drag.window, GDK_BUTTON_PRIMARY, drag.start_x, drag.start_y,
                             drag.time);
}

bool past_threshold(const TitleDrag& drag, int x, int y) {
  return gtk_drag_check_threshold(drag.view, drag.start_x, drag.start_y, x, y);
}

// The release reached the window, so the window manager did not have the pointer yet: without
// this its move would start with no button held. GDK's own move, where no window manager runs,
// takes its release itself and never gets here.
void cancel_move(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;  // Wayland's move needs the button held
  GdkScreen* screen = gdk_window_get_screen(gdk);
  if (!gdk_x11_screen_supports_net_wm_hint(screen,
                                           gdk_atom_intern_static_string("_NET_WM_MOVERESIZE"))) {
    return;
  }
  GdkDisplay* display = gdk_window_get_display(gdk);
  XClientMessageEvent message{};
  message.type = ClientMessage;
  message.window = GDK_WINDOW_XID(gdk);
  message.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_MOVERESIZE");
  message.format = 32;
  message.data.l[2] = kMoveResizeCancel;
  message.data.l[4] = kSourceApplication;
  XSendEvent(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk_screen_get_root_window(screen)),
             False, SubstructureRedirectMask | SubstructureNotifyMask,
             reinterpret_cast<XEvent*>(&message));
  gdk_display_flush(display);
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  TitleDrag& drag = *drag_of(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  drag.held = true;
  drag.start_x = static_cast<int>(event->x_root);
  drag.start_y = static_cast<int>(event->y_root);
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
  if (drag.moving) return TRUE;  // before the window manager took the pointer
  if (drag.asked &&
      past_threshold(drag, static_cast<int>(event->x_root), static_cast<int>(event->y_root))) {
    begin_move(drag);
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

gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  TitleDrag& drag = *drag_of(data);
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  drag.held = drag.asked = false;
  if (drag.moving) {
    drag.moving = false;
    cancel_move(drag.window);
  }
  return FALSE;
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
  // The pointer may have passed the threshold before the page asked: where it is now, and
  // whether the button is still down, from the display itself.
  GdkDisplay* display = gtk_widget_get_display(drag->view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(drag->view));
  if (!pointer || !root) return;
  int x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position(root, pointer, &x, &y, &mask);
  if ((mask & GDK_BUTTON1_MASK) == 0) return;  // let go: its release is on its way
  if (past_threshold(*drag, x, y)) begin_move(*drag);
}

}  // namespace velmo::host::gtk
