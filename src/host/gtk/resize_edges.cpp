#include "host/gtk/resize_edges.h"

#include <array>
#include <cmath>

#include "host/gtk/manager_drag.h"

namespace velmo::host::gtk {

namespace {

constexpr int kEdge = 5;     // how far in from the border a press resizes
constexpr int kCorner = 16;  // how far along each side a corner reaches

enum Side { top, bottom, left, right };

struct Edges {
  GtkWindow* window = nullptr;
  std::array<GdkWindow*, 4> strips{};             // input only, over the window's content
  std::array<int, 4> shown_edge{-1, -1, -1, -1};  // the edge whose cursor each strip shows
  bool in_use = true;                             // false while maximized or full screen
  // The last press of the primary button on a strip: still held, the edge it is on and where it
  // was (root coordinates, logical pixels); and whether it started the resize.
  bool held = false;
  GdkWindowEdge edge = GDK_WINDOW_EDGE_SOUTH_EAST;
  double press_x = 0, press_y = 0;
  bool resizing = false;
};

// The edge or corner at x,y of the window (its own coordinates) on the strip of `side`.
GdkWindowEdge edge_at(Side side, int x, int y, int width, int height) {
  const bool near_left = x < kCorner, near_right = x >= width - kCorner;
  const bool near_top = y < kCorner, near_bottom = y >= height - kCorner;
  switch (side) {
    case top:
      return near_left    ? GDK_WINDOW_EDGE_NORTH_WEST
             : near_right ? GDK_WINDOW_EDGE_NORTH_EAST
                          : GDK_WINDOW_EDGE_NORTH;
    case bottom:
      return near_left    ? GDK_WINDOW_EDGE_SOUTH_WEST
             : near_right ? GDK_WINDOW_EDGE_SOUTH_EAST
                          : GDK_WINDOW_EDGE_SOUTH;
    case left:
      return near_top      ? GDK_WINDOW_EDGE_NORTH_WEST
             : near_bottom ? GDK_WINDOW_EDGE_SOUTH_WEST
                           : GDK_WINDOW_EDGE_WEST;
    case right:
      break;
  }
  return near_top      ? GDK_WINDOW_EDGE_NORTH_EAST
         : near_bottom ? GDK_WINDOW_EDGE_SOUTH_EAST
                       : GDK_WINDOW_EDGE_EAST;
}

const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      break;
  }
  return "se-resize";
}

Edges* edges_of(gpointer data) {
  return static_cast<Edges*>(data);
}

int side_of(const Edges& edges, GdkWindow* window) {
  for (int side = 0; side < 4; ++side) {
    if (edges.strips[side] && edges.strips[side] == window) return side;
  }
  return -1;
}

// The edge under an event on a strip, in the window's coordinates.
GdkWindowEdge edge_of_event(const Edges& edges, int side, double x, double y) {
  int left_at = 0, top_at = 0;
  gdk_window_get_position(edges.strips[side], &left_at, &top_at);
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(edges.window));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(edges.window));
  return edge_at(static_cast<Side>(side), left_at + static_cast<int>(x),
                 top_at + static_cast<int>(y), width, height);
}

// Where each strip lies, and whether it takes input: raised above the content, whose own windows
// may have come after the strips.
void place(Edges& edges) {
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(edges.window));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(edges.window));
  const std::array<GdkRectangle, 4> areas = {{{0, 0, width, kEdge},
                                              {0, height - kEdge, width, kEdge},
                                              {0, 0, kEdge, height},
                                              {width - kEdge, 0, kEdge, height}}};
  for (int side = 0; side < 4; ++side) {
    GdkWindow* strip = edges.strips[side];
    if (!strip) continue;
    const GdkRectangle& a = areas[side];
    gdk_window_move_resize(strip, a.x, a.y, a.width, a.height);
    if (edges.in_use) {
      gdk_window_show(strip);  // also raises it
    } else {
      gdk_window_hide(strip);
    }
  }
}

void on_realize(GtkWidget* widget, gpointer data) {
  Edges& edges = *edges_of(data);
  GdkWindow* parent = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  for (int side = 0; side < 4; ++side) {
    GdkWindowAttr attributes{};
    attributes.window_type = GDK_WINDOW_CHILD;
    attributes.wclass = GDK_INPUT_ONLY;
    attributes.width = 1;
    attributes.height = 1;
    attributes.event_mask = GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                            GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK;
    GdkWindow* strip = gdk_window_new(parent, &attributes, 0);
    gtk_widget_register_window(widget, strip);
    // A cursor to start with; a corner's is set as the pointer comes near it.
    const GdkWindowEdge edge = side == top      ? GDK_WINDOW_EDGE_NORTH
                               : side == bottom ? GDK_WINDOW_EDGE_SOUTH
                               : side == left   ? GDK_WINDOW_EDGE_WEST
                                                : GDK_WINDOW_EDGE_EAST;
    if (GdkCursor* cursor = gdk_cursor_new_from_name(display, cursor_name(edge))) {
      gdk_window_set_cursor(strip, cursor);
      g_object_unref(cursor);
    }
    edges.shown_edge[side] = edge;
    edges.strips[side] = strip;
  }
  place(edges);
}

void on_unrealize(GtkWidget* widget, gpointer data) {
  Edges& edges = *edges_of(data);
  for (GdkWindow*& strip : edges.strips) {
    if (!strip) continue;
    gtk_widget_unregister_window(widget, strip);
    gdk_window_destroy(strip);
    strip = nullptr;
  }
}

void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
  place(*edges_of(data));
}

void on_map(GtkWidget*, gpointer data) {
  place(*edges_of(data));
}

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  Edges& edges = *edges_of(data);
  const bool in_use =
      (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
  if (in_use != edges.in_use) {
    edges.in_use = in_use;
    place(edges);
  }
  return FALSE;
}

// Started once the press has passed the drag threshold with its button still held, as the title
// bar's move is, so a click stays a click: a resize asked at the press would be left to a window
// manager that may start it after the release, with no button held. The resize then catches up
// with the pointer's way since the press.
void begin_resize(Edges& edges, GtkWidget* widget, const GdkEventMotion& event) {
  if (!gtk_drag_check_threshold(widget, static_cast<int>(std::lround(edges.press_x)),
                                static_cast<int>(std::lround(edges.press_y)),
                                static_cast<int>(std::lround(event.x_root)),
                                static_cast<int>(std::lround(event.y_root)))) {
    return;
  }
  // This motion may be older than a release the display already has.
  if (!primary_held_at(widget)) {
    edges.held = false;
    return;
  }
  edges.resizing = true;
  begin_window_resize(edges.window, edges.edge, edges.press_x, edges.press_y, event.time);
  follow_window_drag(edges.window, event.x_root, event.y_root);
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  Edges& edges = *edges_of(data);
  const int side = side_of(edges, event->window);
  if (side < 0) return FALSE;
  if (edges.held && (event->state & GDK_BUTTON1_MASK) == 0) {
    edges.held = edges.resizing = false;  // its release went elsewhere
  }
  if (edges.held) {
    if (edges.resizing) {
      follow_window_drag(edges.window, event->x_root, event->y_root);
    } else {
      begin_resize(edges, widget, *event);
    }
    return TRUE;
  }
  const GdkWindowEdge edge = edge_of_event(edges, side, event->x, event->y);
  if (edges.shown_edge[side] != edge) {
    edges.shown_edge[side] = edge;
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(edge));
    gdk_window_set_cursor(event->window, cursor);
    if (cursor) g_object_unref(cursor);
  }
  return TRUE;
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  Edges& edges = *edges_of(data);
  const int side = side_of(edges, event->window);
  if (side < 0) return FALSE;
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY && edges.in_use) {
    edges.held = true;
    edges.resizing = false;
    edges.edge = edge_of_event(edges, side, event->x, event->y);
    edges.press_x = event->x_root;
    edges.press_y = event->y_root;
  }
  return TRUE;
}

// Any release that reaches the window ends the resize, on a strip or not: once the resize was
// asked of a window manager, the pointer is no longer held to the strip, and the release comes
// where the pointer is (the page's own come through the title bar's watch).
gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  Edges& edges = *edges_of(data);
  const bool on_strip = side_of(edges, event->window) >= 0;
  if (event->button != GDK_BUTTON_PRIMARY) return on_strip ? TRUE : FALSE;
  edges.held = edges.resizing = false;
  end_window_drag(edges.window);
  return on_strip ? TRUE : FALSE;
}

}  // namespace

void add_resize_edges(GtkWindow* window) {
  auto* edges = new Edges{};
  edges->window = window;
  g_object_set_data_full(G_OBJECT(window), "velmo-resize-edges", edges,
                         [](gpointer data) { delete edges_of(data); });
  g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), edges);
  g_signal_connect(window, "unrealize", G_CALLBACK(on_unrealize), edges);
  g_signal_connect_after(window, "size-allocate", G_CALLBACK(on_size_allocate), edges);
  g_signal_connect_after(window, "map", G_CALLBACK(on_map), edges);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), edges);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(on_motion), edges);
  g_signal_connect(window, "button-press-event", G_CALLBACK(on_press), edges);
  g_signal_connect(window, "button-release-event", G_CALLBACK(on_release), edges);
}

}  // namespace velmo::host::gtk
