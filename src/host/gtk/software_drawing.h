#pragma once
// Drawing on a machine without a GPU. There every GL context runs on Mesa's software renderer:
// GDK and WebKit would each load it on the main thread at start, and compositing through it costs
// the web process about 80 MiB. Without compositing WebKit draws on the CPU directly; WebGL and
// video still work.

#include <filesystem>
#include <span>
#include <string>

namespace velmo::host::gtk {

inline constexpr const char* kRenderNodeFolder = "/dev/dri";

// True when `folder` holds a DRM render node ("renderD128", …), the device a GPU draws through.
bool has_render_node(const std::filesystem::path& folder = kRenderNodeFolder);

// Without a render node in `folder`: sets GDK_GL=disable and WEBKIT_DISABLE_COMPOSITING_MODE=1
// where the environment lacks them (a user's own value holds). Main thread, before GTK and WebKit
// start.
void choose_drawing(const std::filesystem::path& folder = kRenderNodeFolder);

// The variables choose_drawing set. Programs this one starts for the user must not inherit them.
std::span<const std::string> software_drawing_variables();

}  // namespace velmo::host::gtk
