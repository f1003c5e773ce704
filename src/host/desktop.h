#pragma once
// Desktop facilities around the window: the tray icon, global shortcuts and the per-user
// registration of URL schemes. Every request can fail with a text.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::host {

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
  bool valid() const {
    return width > 0 && height > 0 && rgba.size() == std::size_t{width} * height * 4;
  }
};

struct TrayMenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool separator = false;
};

enum class TrayButton { left, right, middle };
enum class TrayButtonState { up, down };

struct TrayEvent {
  enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
  TrayButton button = TrayButton::left;
  TrayButtonState state = TrayButtonState::up;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  Icon icon;
  std::vector<TrayMenuEntry> menu;
  bool menu_on_left_click = true;
  // Both are called on the main thread.
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayEvent&)> on_icon_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Builds the icon with its menu; the host keeps it for the rest of the run.
  virtual std::expected<void, std::string> build(TraySpec spec) = 0;
};

// A parsed accelerator such as "CmdOrCtrl+Shift+P".
struct Accelerator {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // "P", "5", "F12", "Space", ...
  bool operator==(const Accelerator&) const = default;
};

// Modifiers and one key joined by "+", letter case ignored; "CmdOrCtrl" is Ctrl here.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Grabs the combination system-wide; presses then reach the host's shortcut callback with
  // `text`. Waits for the main thread when called elsewhere.
  virtual std::expected<void, std::string> register_shortcut(const std::string& text,
                                                             const Accelerator& accelerator) = 0;
};

class DeepLinkRegistrar {
 public:
  virtual ~DeepLinkRegistrar() = default;
  // Makes this program the current user's handler of links of `scheme`.
  virtual std::expected<void, std::string> register_scheme(std::string_view scheme) = 0;
};

}  // namespace velmo::host
