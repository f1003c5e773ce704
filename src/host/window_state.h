#pragma once
// The window-state keeper's file: per window label, the kept geometry. Visibility and
// decorations are never kept, so a window always starts as its configuration says.

#include <cstddef>
#include <filesystem>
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

// Larger files count as unreadable: an entry takes under 200 bytes.
inline constexpr std::size_t kLongestWindowStateFile = 1024 * 1024;

// The file's states: nothing when it is not a regular file of at most kLongestWindowStateFile
// bytes (a link at its name is not followed, a FIFO there does not stop the caller).
WindowStates read_window_state_file(const std::filesystem::path& file);

// How the keeper's file and the desktop entry are replaced: private to the user, folders made.
inline const core::ReplaceOptions kPrivateFileReplace{.mode = 0600, .create_folders = true};

}  // namespace velmo::host
