#pragma once
// The renderer runtime folder installed beside the program: the worker's script runtime and
// script, the headless browser, the FFmpeg tools and the composition page.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velmo::render {

// The files the system relies on, relative to the runtime folder, in the order of the check.
inline constexpr std::string_view RUNTIME_NODE = "node";
inline constexpr std::string_view RUNTIME_WORKER = "worker.cjs";
inline constexpr std::string_view RUNTIME_BROWSER = "browser/chrome-headless-shell";
inline constexpr std::string_view RUNTIME_FFMPEG = "binaries/ffmpeg";
inline constexpr std::string_view RUNTIME_FFPROBE = "binaries/ffprobe";
inline constexpr std::array<std::string_view, 8> RENDER_RUNTIME_FILES = {
    RUNTIME_NODE,    RUNTIME_WORKER,      RUNTIME_BROWSER,          RUNTIME_FFMPEG,
    RUNTIME_FFPROBE, "binaries/remotion", "composition/index.html", "manifest.json"};

inline constexpr std::string_view RESOURCES_UNAVAILABLE = "Renderer resources are unavailable";
inline constexpr std::string_view RUNTIME_MISSING =
    "The local renderer runtime is missing. Reinstall a build that includes video rendering.";
inline constexpr std::string_view RESOURCES_UNOPENABLE = "Renderer resources could not be opened";

// A regular file, or a link that ends at one.
bool is_regular_file_following_links(const std::filesystem::path& path);

// The folder holding "render-runtime": the executable's own folder when the runtime lies there,
// else the installed share folder. Nothing when the executable cannot be named.
std::optional<std::filesystem::path> render_resource_folder();

// The canonical runtime folder under the given resource folder once all eight files are regular
// files (links followed), or one of the three messages above. Looks at the disk on every call.
std::expected<std::filesystem::path, std::string> render_runtime_dir_in(
    const std::optional<std::filesystem::path>& resource_folder);

// render_runtime_dir_in(render_resource_folder()).
std::expected<std::filesystem::path, std::string> render_runtime_dir();

struct RuntimeStatus {
  bool available = false;
  std::optional<std::string> error;
};

RuntimeStatus runtime_status_of(const std::expected<std::filesystem::path, std::string>& dir);
// {"available", "error"} in this order; the folder itself is never sent.
core::Json runtime_status_to_json(const RuntimeStatus& status);

}  // namespace velmo::render
