#pragma once
// Auto-save of generated media into a folder the page names: never a start-up folder, never over
// an existing file, nothing half-written left behind. Every step after the folder is opened works
// relative to that open folder, so a link swapped into its path meanwhile cannot redirect a write.

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/api_origins.h"
#include "backend/url_policy.h"
#include "files/download.h"
#include "ipc/command.h"

namespace velmo::files {

// Images, video, audio and 3D models, lower case.
inline constexpr std::array<std::string_view, 19> kAutoSaveExtensions{
    "png", "jpg", "jpeg", "gif", "webp", "avif", "mp4",  "mov", "m4v", "webm",
    "mp3", "wav", "m4a",  "aac", "ogg",  "flac", "opus", "glb", "gltf"};
inline constexpr int kReserveAttempts = 10000;

// Folders whose files the system runs or loads at log-on, as whole runs of folder names.
inline constexpr std::array<std::string_view, 6> kAutostartPatterns{
    "/start menu/programs/startup/", "/.config/autostart/",     "/etc/xdg/autostart/",
    "/library/launchagents/",        "/library/launchdaemons/", "/library/startupitems/"};

bool is_auto_save_extension(std::string_view lowercase_extension);

// Whether the path is, or lies inside, a start-up folder: any letter case, "\" or "/".
bool is_autostart_location(const std::filesystem::path& path);

// `io`, "could not prepare the auto-save folder"; the system's own error is not shown.
ipc::CommandError auto_save_folder_error();

// An absolute path without "." and ".." components, empty names or a trailing "/", worked out
// without touching the disk; a ".." at the root is dropped. Relative paths come back as they are.
std::filesystem::path normalize_lexically(std::string_view path);

// The first name of "name", "stem (1).ext", "stem (2).ext" … that nothing in the folder holds.
std::string unique_candidate(std::string_view name, unsigned n);

// Saves the URL's body into `dir` under a fresh name made from `file_name`; answers the saved path
// (the normalised folder joined with the name). Failures are the coded errors of the policy, the
// type and folder tests, or the plain text of the download.
std::expected<std::filesystem::path, ipc::Failure> auto_save_url(const backend::HostAllowList& list,
                                                                 std::string_view url_text,
                                                                 std::string_view dir,
                                                                 std::string_view file_name,
                                                                 const DownloadOptions& options);

// auto_save_url under the media hosts' allow list, with the command's download options; the saved
// file is recorded as written. A folder text with a NUL byte is refused first.
std::expected<std::filesystem::path, ipc::Failure> save_url_into_folder(
    const ipc::App& app, backend::ApiOrigins& origins, std::string_view url_text,
    std::string_view dir, std::string_view file_name);

}  // namespace velmo::files
