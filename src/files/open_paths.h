#pragma once
// Which local paths the page may open with the system's programs, and how a path is shown.

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "files/native_paths.h"
#include "ipc/app.h"
#include "ipc/command_error.h"

namespace velmo::files {

// The media and document types that open_path opens, lower case.
inline constexpr std::array<std::string_view, 43> kOpenableExtensions{
    "png",  "jpg", "jpeg", "webp", "gif",  "bmp",  "tif",  "tiff", "avif", "heic", "heif",
    "svg",  "psd", "mp4",  "mov",  "m4v",  "webm", "mkv",  "avi",  "mp3",  "wav",  "m4a",
    "aac",  "ogg", "oga",  "flac", "opus", "glb",  "gltf", "obj",  "fbx",  "stl",  "ply",
    "usdz", "pdf", "txt",  "md",   "json", "csv",  "srt",  "vtt",  "zip",  "lut"};

bool is_openable_extension(std::string_view lowercase_extension);

// A path as text for people and the opener: lossy UTF-8, without a leading verbatim prefix.
std::string display_path(const std::filesystem::path& path);

// The canonical path when it may be opened (or, with `reveal`, shown in its folder): absolute,
// existing, under a root or the data folder or a written file, and, when opened as a regular file,
// of an openable type. Errors: busy, outside_roots, type_refused.
std::expected<std::filesystem::path, ipc::CommandError> check_openable(
    NativePaths& paths, const std::filesystem::path& path, bool reveal);

// check_openable, then the system's opener opens the canonical path (with `reveal`, shows it in its
// folder). Errors: check_openable's, or io "could not open that path".
std::expected<void, ipc::CommandError> open_checked_path(const ipc::App& app, NativePaths& paths,
                                                         const std::filesystem::path& path,
                                                         bool reveal);

}  // namespace velmo::files
