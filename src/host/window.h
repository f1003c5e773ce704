#pragma once
// The desktop window as the core sees it. Every request can fail; callers decide whether to care.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::host {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

enum class Theme { light, dark };

// The progress shown on the program's launcher or taskbar entry.
struct ProgressBar {
  enum class Status { none, normal, indeterminate, paused, error };
  std::optional<Status> status;           // absent: leave as it is
  std::optional<std::uint64_t> progress;  // 0-100
  bool operator==(const ProgressBar&) const = default;
};

struct WindowSpec {
  std::string label;
  // The page it opens: a path inside the embedded front end ("index.html", "editor?id=1").
  std::string url;
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool center = false;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  Rgba background{255, 255, 255, 255};
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;
  virtual std::expected<Theme, std::string> theme() = 0;
  virtual std::expected<void, std::string> set_background_color(Rgba color) = 0;
  virtual std::expected<void, std::string> set_webview_background_color(Rgba color) = 0;
  // The page's own title bar: it has no window-manager decorations.
  virtual std::expected<void, std::string> minimize() = 0;
  virtual std::expected<void, std::string> maximize() = 0;
  virtual std::expected<void, std::string> unmaximize() = 0;
  virtual std::expected<bool, std::string> is_maximized() = 0;
  virtual std::expected<bool, std::string> is_minimized() = 0;
  virtual std::expected<void, std::string> start_dragging() = 0;
  // Asks to close as the window manager's close button does; the shell may keep it open.
  virtual std::expected<void, std::string> request_close() = 0;
  // Where the desktop has no launcher entry to carry it, this does nothing and succeeds.
  virtual std::expected<void, std::string> set_progress_bar(const ProgressBar&) { return {}; }
};

class WindowRegistry {
 public:
  virtual ~WindowRegistry() = default;
  // The window with that label, or null when it does not exist (yet).
  virtual std::shared_ptr<Window> find_window(std::string_view label) = 0;
  // Opens a further window with a web view of its own on `spec.url`; fails while an open window
  // has the label.
  virtual std::expected<void, std::string> open_window(const WindowSpec& spec) = 0;
};

}  // namespace velmo::host
