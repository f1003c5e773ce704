#include "host/gtk/manager_drag.h"

#include <cmath>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <gdk/gdkx.h>

namespace velmo::host::gtk {

namespace {

// _NET_WM_MOVERESIZE's actions.
constexpr long kSizeTopLeft = 0, kSizeTop = 1, kSizeTopRight = 2, kSizeRight = 3,
               kSizeBottomRight = 4, kSizeBottom = 5, kSizeBottomLeft = 6, kSizeLeft = 7;
constexpr long kCancel = 11;
constexpr long kSourceApplication = 1;

long size_action(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return kSizeTopLeft;
    case GDK_WINDOW_EDGE_NORTH:
      return kSizeTop;
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return kSizeTopRight;
    case GDK_WINDOW_EDGE_WEST:
      return kSizeLeft;
    case GDK_WINDOW_EDGE_EAST:
      return kSizeRight;
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return kSizeBottomLeft;
    case GDK_WINDOW_EDGE_SOUTH:
      return kSizeBottom;
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      break;
  }
  return kSizeBottomRight;
}

// The window's X window, when a window manager that takes _NET_WM_MOVERESIZE runs on its screen.
GdkWindow* managed_x11(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return nullptr;  // Wayland's needs the button held
  if (!gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(gdk),
                                           gdk_atom_intern_static_string("_NET_WM_MOVERESIZE"))) {
    return nullptr;
  }
  return gdk;
}

void send_moveresize(GdkWindow* gdk, long x, long y, long action, long button) {
  GdkDisplay* display = gdk_window_get_display(gdk);
  XClientMessageEvent message{};
  message.type = ClientMessage;
  message.window = GDK_WINDOW_XID(gdk);
  message.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_MOVERESIZE");
  message.format = 32;
  message.data.l[0] = x;
  message.data.l[1] = y;
  message.data.l[2] = action;
  message.data.l[3] = button;
  message.data.l[4] = kSourceApplication;
  XSendEvent(GDK_DISPLAY_XDISPLAY(display),
             GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(gdk))), False,
             SubstructureRedirectMask | SubstructureNotifyMask,
             reinterpret_cast<XEvent*>(&message));
  gdk_display_flush(display);
}

}  // namespace

std::optional<GdkPoint> primary_held_at(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(widget));
  if (!pointer || !root) return std::nullopt;
  GdkPoint at{};
  GdkModifierType mask{};
  gdk_window_get_device_position(root, pointer, &at.x, &at.y, &mask);
  if ((mask & GDK_BUTTON1_MASK) == 0) return std::nullopt;
  return at;
}

void begin_manager_resize(GtkWindow* window, GdkWindowEdge edge, double root_x, double root_y,
                          guint32 time) {
  if (GdkWindow* gdk = managed_x11(window)) {
    const int scale = gdk_window_get_scale_factor(gdk);
    // The press's own grab, let go so that the window manager can take the pointer.
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
    send_moveresize(gdk, std::lround(root_x * scale), std::lround(root_y * scale),
                    size_action(edge), Button1);
    return;
  }
  gtk_window_begin_resize_drag(window, edge, GDK_BUTTON_PRIMARY,
                               static_cast<gint>(std::lround(root_x)),
                               static_cast<gint>(std::lround(root_y)), time);
}

void cancel_manager_drag(GtkWindow* window) {
  if (GdkWindow* gdk = managed_x11(window)) send_moveresize(gdk, 0, 0, kCancel, 0);
}

}  // namespace velmo::host::gtk
