#pragma once
// The window-state keeper's file: per window label, the kept geometry. Visibility and
// decorations are never kept, so a window always starts as its configuration says.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::host {

struct WindowGeometry {
  std::optional<int> x, y;  // absent: the window manager places the window
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// Unknown members are ignored; an entry with a missing or out-of-range size is dropped; a file
// that is not a JSON object gives nothing.
WindowStates parse_window_states(std::string_view text);
std::string write_window_states(const WindowStates& states);

// Writes to a temporary file beside `target` and renames it into place, creating the folder.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& target,
                                                      std::string_view bytes);

}  // namespace velmo::host
