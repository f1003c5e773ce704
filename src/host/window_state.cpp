#include "host/window_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "core/json.h"
#include "core/os.h"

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

std::expected<void, std::string> write_file_replacing(const std::filesystem::path& target,
                                                      std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::random_device random;
  const std::filesystem::path temp =
      target.string() + "." + std::to_string(random()) + ".velmo-part";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(core::last_os_error_text());
  if (!core::write_all(fd, bytes)) {
    const std::string error = core::last_os_error_text();
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed || ::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string error = core::last_os_error_text();
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace velmo::host
