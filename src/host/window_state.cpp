#include "host/window_state.h"

#include "core/json.h"
#include "core/own_files.h"

namespace velmo::host {

namespace {

constexpr long kMaxExtent = 1 << 16;

std::optional<int> integer(const core::Json& object, const char* key, long low, long high) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const long value = it->get<long>();
  if (value < low || value > high) return std::nullopt;
  return static_cast<int>(value);
}

bool flag(const core::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates out;
  auto parsed = core::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [label, entry] : parsed->items()) {
    if (!entry.is_object()) continue;
    auto width = integer(entry, "width", 1, kMaxExtent);
    auto height = integer(entry, "height", 1, kMaxExtent);
    if (!width || !height) continue;
    WindowGeometry g;
    g.width = *width;
    g.height = *height;
    g.x = integer(entry, "x", -kMaxExtent, kMaxExtent);
    g.y = integer(entry, "y", -kMaxExtent, kMaxExtent);
    if (!g.x || !g.y) g.x = g.y = std::nullopt;
    g.maximized = flag(entry, "maximized");
    g.fullscreen = flag(entry, "fullscreen");
    out.emplace(label, g);
  }
  return out;
}

std::string write_window_states(const WindowStates& states) {
  core::Json root = core::Json::object();
  for (const auto& [label, g] : states) {
    core::Json entry = core::Json::object();
    if (g.x && g.y) {
      entry["x"] = *g.x;
      entry["y"] = *g.y;
    }
    entry["width"] = g.width;
    entry["height"] = g.height;
    entry["maximized"] = g.maximized;
    entry["fullscreen"] = g.fullscreen;
    root[label] = std::move(entry);
  }
  return core::write_json(root);
}

WindowStates read_window_state_file(const std::filesystem::path& file) {
  return parse_window_states(core::read_own_file(file, kLongestWindowStateFile).value_or(""));
}

}  // namespace velmo::host
