#pragma once
// The program's own files as WebKit, GStreamer and desktop entries must name them: UTF-8 text
// without control characters. A program copied into a folder whose name is no such text (or holds
// a character a consumer cannot take) is reached through a link of that form, or a copy, in the
// program's data folder; where even that cannot be named, the program does not start.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_folders.h"

namespace velmo::host::gtk {

// Valid UTF-8 without control characters, and none of the bytes in `also`.
bool plain_text_path(std::string_view path, std::string_view also = {});

// Makes `link` point at `target`: a new link beside it under a fresh name, renamed over `link`,
// so that the link never names a missing file and nothing left at a name of its own stops it.
std::expected<void, std::string> place_link(const std::filesystem::path& link,
                                            const std::filesystem::path& target);

// `path` itself when it is plain (see plain_text_path), else `link`, made to point at it. Fails,
// in one line, when `link` is not plain either or cannot be made to reach `path`.
std::expected<std::filesystem::path, std::string> plainly_named(const std::filesystem::path& path,
                                                                const std::filesystem::path& link,
                                                                std::string_view also = {});

// `folder` itself when it is plain, else `copy`, a folder of ours holding what `folder` holds:
// hard links of its regular files where the file system allows, copies otherwise. For consumers
// that resolve links themselves and stumble on a target that is no text (WebKit's sandbox does
// so for GST_PLUGIN_PATH). Each file is replaced whole; nothing is written through a link.
std::expected<std::filesystem::path, std::string> plainly_held(const std::filesystem::path& folder,
                                                               const std::filesystem::path& copy,
                                                               std::string_view also = {});

// The link of that name in the program's data folder; empty without one.
std::filesystem::path own_link(const core::AppFolders& folders, std::string_view name);

}  // namespace velmo::host::gtk
