#include "host/gtk/manager_drag.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace velmo::host::gtk {

namespace {

// _NET_WM_MOVERESIZE's actions.
constexpr long kSizeTopLeft = 0, kSizeTop = 1, kSizeTopRight = 2, kSizeRight = 3,
               kSizeBottomRight = 4, kSizeBottom = 5, kSizeBottomLeft = 6, kSizeLeft = 7;
constexpr long kMove = 8, kCancel = 11;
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

// Who moves or resizes the window.
enum class Way {
  gdk,      // GDK's own: no window manager, or one without _NET_WM_MOVERESIZE, or not X11
  manager,  // the window manager, asked with _NET_WM_MOVERESIZE
  host,     // the host itself, while the press is held
};

// Window managers that keep a move or resize asked of them when it is cancelled before they
// took the pointer, and start one asked after the release as a move with no button held that
// takes the user's next click (xfwm4, IceWM): under them the host moves and resizes the window
// itself, within the press's own grab, which ends with its release. The others keep their own
// move and resize, with their snapping and tiling. Known by the name the manager gives itself
// (_NET_SUPPORTING_WM_CHECK's _NET_WM_NAME), which GDK reads again when the manager changes.
bool keeps_cancelled_drags(GdkScreen* screen) {
  const char* name = gdk_x11_screen_get_window_manager_name(screen);
  for (const char* keeper : {"xfwm4", "icewm"}) {
    if (g_ascii_strncasecmp(name, keeper, std::strlen(keeper)) == 0) return true;
  }
  return false;
}

Way way_for(GdkWindow* gdk) {
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return Way::gdk;  // Wayland's needs the button held
  GdkScreen* screen = gdk_window_get_screen(gdk);
  if (!gdk_x11_screen_supports_net_wm_hint(screen,
                                           gdk_atom_intern_static_string("_NET_WM_MOVERESIZE"))) {
    return Way::gdk;
  }
  return keeps_cancelled_drags(screen) ? Way::host : Way::manager;
}

// A move or resize under way, in the screen's own pixels.
struct WindowDrag {
  Way way = Way::gdk;
  bool move = true;  // else a resize from `edge`
  GdkWindowEdge edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  long press_x = 0, press_y = 0;
  // The window at the start, and its size hints (the host's own only).
  int x = 0, y = 0, width = 0, height = 0;
  XSizeHints hints{};
};

constexpr char kDragKey[] = "velmo-window-drag";

WindowDrag& drag_of(GtkWindow* window) {
  auto* drag = static_cast<WindowDrag*>(g_object_get_data(G_OBJECT(window), kDragKey));
  if (!drag) {
    drag = new WindowDrag{};
    g_object_set_data_full(G_OBJECT(window), kDragKey, drag,
                           [](gpointer data) { delete static_cast<WindowDrag*>(data); });
  }
  return *drag;
}

long screen_pixel(double logical, int scale) {
  return std::lround(logical * scale);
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

// The window's place and size on the screen, and its size hints, as the window manager has them.
bool read_start(GdkWindow* gdk, WindowDrag& drag) {
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  const Window xid = GDK_WINDOW_XID(gdk);
  gdk_x11_display_error_trap_push(display);
  Window root = 0, child = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  bool read = XGetGeometry(xdisplay, xid, &root, &x, &y, &width, &height, &border, &depth) &&
              XTranslateCoordinates(xdisplay, xid, root, 0, 0, &x, &y, &child);
  long supplied = 0;
  if (!XGetWMNormalHints(xdisplay, xid, &drag.hints, &supplied)) drag.hints.flags = 0;
  if (gdk_x11_display_error_trap_pop(display) != 0) read = false;
  drag.x = x;
  drag.y = y;
  drag.width = static_cast<int>(width);
  drag.height = static_cast<int>(height);
  return read;
}

// `size` within the hints' minimum and maximum, in their steps from the base size.
int fitted(int size, int min, int max, int base, int step) {
  if (step > 1) size = base + (size - base) / step * step;
  if (size < min) size = step > 1 ? base + (min - base + step - 1) / step * step : min;
  if (max > 0 && size > max) size = step > 1 ? base + (max - base) / step * step : max;
  return std::max(size, 1);
}

// The host's own move or resize, for the pointer at x,y (screen pixels).
void place(GdkWindow* gdk, const WindowDrag& drag, long x, long y) {
  Display* xdisplay = GDK_WINDOW_XDISPLAY(gdk);
  const Window xid = GDK_WINDOW_XID(gdk);
  const int dx = static_cast<int>(x - drag.press_x), dy = static_cast<int>(y - drag.press_y);
  if (drag.move) {
    // Not gtk_window_move: its whole logical pixels at a scale of 2 miss every other screen one.
    XMoveWindow(xdisplay, xid, drag.x + dx, drag.y + dy);
    gdk_display_flush(gdk_window_get_display(gdk));
    return;
  }
  const GdkWindowEdge e = drag.edge;
  const bool west = e == GDK_WINDOW_EDGE_WEST || e == GDK_WINDOW_EDGE_NORTH_WEST ||
                    e == GDK_WINDOW_EDGE_SOUTH_WEST;
  const bool east = e == GDK_WINDOW_EDGE_EAST || e == GDK_WINDOW_EDGE_NORTH_EAST ||
                    e == GDK_WINDOW_EDGE_SOUTH_EAST;
  const bool north = e == GDK_WINDOW_EDGE_NORTH || e == GDK_WINDOW_EDGE_NORTH_WEST ||
                     e == GDK_WINDOW_EDGE_NORTH_EAST;
  const bool south = e == GDK_WINDOW_EDGE_SOUTH || e == GDK_WINDOW_EDGE_SOUTH_WEST ||
                     e == GDK_WINDOW_EDGE_SOUTH_EAST;
  const XSizeHints& h = drag.hints;
  const bool has_min = (h.flags & PMinSize) != 0, has_base = (h.flags & PBaseSize) != 0;
  const int min_width = has_min ? h.min_width : has_base ? h.base_width : 1;
  const int min_height = has_min ? h.min_height : has_base ? h.base_height : 1;
  const int base_width = has_base ? h.base_width : min_width;
  const int base_height = has_base ? h.base_height : min_height;
  const bool has_max = (h.flags & PMaxSize) != 0, has_step = (h.flags & PResizeInc) != 0;
  const int width =
      fitted(drag.width + (east   ? dx
                           : west ? -dx
                                  : 0),
             min_width, has_max ? h.max_width : 0, base_width, has_step ? h.width_inc : 1);
  const int height =
      fitted(drag.height + (south   ? dy
                            : north ? -dy
                                    : 0),
             min_height, has_max ? h.max_height : 0, base_height, has_step ? h.height_inc : 1);
  // The opposite edges stay where they were.
  if (west || north) {
    XMoveResizeWindow(xdisplay, xid, west ? drag.x + drag.width - width : drag.x,
                      north ? drag.y + drag.height - height : drag.y, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
  } else {
    XResizeWindow(xdisplay, xid, static_cast<unsigned>(width), static_cast<unsigned>(height));
  }
  gdk_display_flush(gdk_window_get_display(gdk));
}

void begin(GtkWindow* window, bool move, GdkWindowEdge edge, double root_x, double root_y,
           guint32 time) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  WindowDrag& drag = drag_of(window);
  drag = WindowDrag{.way = way_for(gdk), .move = move, .edge = edge};
  if (drag.way == Way::gdk) {
    const auto x = static_cast<gint>(std::lround(root_x)),
               y = static_cast<gint>(std::lround(root_y));
    if (move) {
      gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, time);
    } else {
      gtk_window_begin_resize_drag(window, edge, GDK_BUTTON_PRIMARY, x, y, time);
    }
    return;
  }
  // GTK's calls take whole logical pixels, which at a scale of 2 may miss the press by one: the
  // window would then move or resize by other than the pointer's way.
  const int scale = gdk_window_get_scale_factor(gdk);
  drag.press_x = screen_pixel(root_x, scale);
  drag.press_y = screen_pixel(root_y, scale);
  // The press's own grab stays for the host's own: its release ends the move or resize.
  if (drag.way == Way::host && read_start(gdk, drag)) return;
  drag.way = Way::manager;
  // The press's own grab, let go so that the window manager can take the pointer.
  gdk_seat_ungrab(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
  send_moveresize(gdk, drag.press_x, drag.press_y, move ? kMove : size_action(edge), Button1);
}

}  // namespace

std::optional<PointerAt> primary_held_at(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(widget));
  if (!pointer || !root) return std::nullopt;
  PointerAt at;
  GdkModifierType mask{};
  gdk_window_get_device_position_double(root, pointer, &at.x, &at.y, &mask);
  if ((mask & GDK_BUTTON1_MASK) == 0) return std::nullopt;
  return at;
}

void begin_window_move(GtkWindow* window, double root_x, double root_y, guint32 time) {
  begin(window, true, GDK_WINDOW_EDGE_NORTH_WEST, root_x, root_y, time);
}

void begin_window_resize(GtkWindow* window, GdkWindowEdge edge, double root_x, double root_y,
                         guint32 time) {
  begin(window, false, edge, root_x, root_y, time);
}

void follow_window_drag(GtkWindow* window, double root_x, double root_y) {
  const WindowDrag& drag = drag_of(window);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (drag.way != Way::host || !gdk) return;
  const int scale = gdk_window_get_scale_factor(gdk);
  place(gdk, drag, screen_pixel(root_x, scale), screen_pixel(root_y, scale));
}

void end_window_drag(GtkWindow* window) {
  WindowDrag& drag = drag_of(window);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // The window manager did not have the pointer yet. The host's own has followed the pointer up
  // to the release, whose place a motion brought.
  if (drag.way == Way::manager && way_for(gdk) == Way::manager) {
    send_moveresize(gdk, 0, 0, kCancel, 0);
  }
  drag.way = Way::gdk;
}

}  // namespace velmo::host::gtk
