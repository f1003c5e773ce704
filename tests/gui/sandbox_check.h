#pragma once
// What the gui tests look for in the program's web processes: a home with a media cache they
// must see and private files they must not, and the sandbox each of them runs in.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velmo::gui {

// The proxy the page plays, under the key it names.
std::filesystem::path cached_proxy(const std::filesystem::path& home);

// The media cache the page plays from: a sprite sheet and a six-second H.264 proxy, under the
// keys the page names. Empty, or what went wrong.
std::string seed_media_cache(const std::filesystem::path& home);

// Files of the user's that the web process must not see: beside the media cache, in the cache
// and data folders, and in the home itself. Empty, or what went wrong.
std::string plant_private_files(const std::filesystem::path& home);

// The web processes among the descendants of `program`.
std::vector<pid_t> web_processes_under(pid_t program);

// Every web process under `program` runs in a mount namespace of its own, which shows the page
// extension, the playback element and the media cache at their paths, and none of the private
// files. With `unprivileged` (the program runs as a user without capabilities) each also runs in
// a user namespace of its own, without effective capabilities. The number of web processes looked
// at, or the first fault.
std::expected<int, std::string> check_web_process_sandbox(pid_t program,
                                                          const std::filesystem::path& home,
                                                          bool unprivileged);

}  // namespace velmo::gui
