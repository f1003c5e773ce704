#pragma once
// Where every file of the media cache lives, and the one test of a media key. Pure functions,
// without dependencies, so the playback element in the web process resolves paths the same way.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velmo::native_media {

inline constexpr std::string_view kProxyFolder = "proxy";
inline constexpr std::string_view kAnalysisFolder = "analysis";
inline constexpr std::string_view kImageFolder = "image";
inline constexpr std::string_view kWorkFolder = "work";
// The sprite is the sheet of a video's thumbnails that the analysis makes: analysis/KEY.jpg on
// disk, thumbs/KEY.jpg in the scheme's URLs, "sprite" in the record; code calls it the sprite.
inline constexpr std::string_view kSpriteRouteFolder = "thumbs";

// Exactly 64 characters, each 0-9 or a-f.
bool is_media_key(std::string_view text);

// Each joins the root, the folder and the file name; with an empty root, the path beneath the
// root, as the cache's descriptor-relative opens take it.
std::filesystem::path proxy_path(const std::filesystem::path& root, std::string_view key);
std::filesystem::path analysis_json_path(const std::filesystem::path& root, std::string_view key);
std::filesystem::path sprite_path(const std::filesystem::path& root, std::string_view key);
std::filesystem::path peaks_path(const std::filesystem::path& root, std::string_view key);
// root/image/KEY-EDGE.EXT
std::filesystem::path display_copy_path(const std::filesystem::path& root, std::string_view key,
                                        std::uint32_t edge, std::string_view ext);
// root/work/KEY.src
std::filesystem::path work_file_path(const std::filesystem::path& root, std::string_view key);
// The same folder, ".part" appended to the whole file name.
std::filesystem::path part_path(const std::filesystem::path& path);

}  // namespace velmo::native_media
