#pragma once
// The window-state keeper's file: per window label, the kept geometry. Visibility and
// decorations are never kept, so a window always starts as its configuration says.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/temp_files.h"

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

// How the keeper's file and the desktop entry are replaced: private to the user, folders made.
inline const core::ReplaceOptions kPrivateFileReplace{.mode = 0600, .create_folders = true};

}  // namespace velmo::host
