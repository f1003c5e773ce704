/*
 * Looks for a render node and, finding none, sets variables in the process environment, keeping
 * the names it set in one static list for later callers.
 */
#include "host/gtk/software_drawing.h"

#include <glib.h>

#include <system_error>
#include <utility>
#include <vector>

namespace velmo::host::gtk {

namespace {

std::vector<std::string>& set_by_us() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

bool has_render_node(const std::filesystem::path& folder) {
  std::error_code error;
  // A missing or unreadable folder sets the error and ends the loop, so it counts as having no
  // render node.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void choose_drawing(const std::filesystem::path& folder) {
  if (has_render_node(folder)) return;
  constexpr std::pair<const char*, const char*> kSoftware[] = {
      {"GDK_GL", "disable"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  for (const auto& [name, value] : kSoftware) {
    // An empty value counts as set too.
    if (g_getenv(name)) continue;
    g_setenv(name, value, TRUE);
    set_by_us().emplace_back(name);
  }
}

std::span<const std::string> software_drawing_variables() {
  // The span views the static list: take it afresh after choose_drawing adds names.
  return set_by_us();
}

}  // namespace velmo::host::gtk
