#pragma once
// Keeps the windows' size, position, maximized and full-screen state in a file and gives it back
// to them before they are first shown. Main thread only.

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/window_state.h"

namespace velmo::host::gtk {

// The strip along a window's top that its page's title bar takes.
inline constexpr int kTitleBarHeight = 36;

// Whether a window at x,y `width` wide has its title bar wholly on the work areas, so that it
// can be reached and moved.
bool title_bar_on(int x, int y, int width, std::span<const GdkRectangle> work_areas);

class WindowStateKeeper {
 public:
  // An empty file name keeps nothing.
  void configure(std::filesystem::path file);
  // Restores the window's kept state (it must not be shown yet) and follows its changes. A kept
  // position whose title bar is off every monitor's work area gives way to the centre.
  void attach(GtkWindow* window, const std::string& label);
  // Writes the file when something changed since it was last written.
  void save();

 private:
  struct Tracked {
    WindowStateKeeper* keeper;
    std::string label;
  };
  static gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer data);
  static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data);
  static gboolean on_save_timer(gpointer data);
  void changed();

  std::filesystem::path file_;
  WindowStates states_;
  std::vector<std::unique_ptr<Tracked>> tracked_;
  bool dirty_ = false;
  guint timer_ = 0;
};

}  // namespace velmo::host::gtk
