#include "host/gtk/web_view_folders.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/beneath.h"
#include "core/own_files.h"
#include "host/gtk/web_sandbox.h"

namespace velmo::host::gtk {

namespace {

// A folder just opened is one of this user's that the web process may enter and write.
bool usable_own_folder(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         ::faccessat(fd, ".", R_OK | W_OK | X_OK, AT_EACCESS) == 0;
}

// Made where missing, and afresh where anything else holds the name.
constexpr core::OwnFolderOptions kOwn{.make = true, .mode = 0700, .replace_other = true};

// One tree of the web view's: made (0700), what else held its name replaced, and repaired in one
// walk. WebKit writes through a link in its trees, and binds what one at "mediakeys/v1" names
// read-write into the sandbox, so no link is left inside.
std::optional<core::UniqueFd> web_view_tree(const std::filesystem::path& path,
                                            const core::OwnTreeRepair& repair) {
  auto fd = core::open_own_folder(path, kOwn);
  if (!fd || !usable_own_folder(fd->get())) return std::nullopt;
  core::repair_own_tree(fd->get(), repair);
  return std::move(*fd);
}

}  // namespace

WebViewFolders prepare_web_view_folders(const std::optional<std::filesystem::path>& state,
                                        const std::optional<std::filesystem::path>& cache) {
  if (!state || !cache) return {};
  // What the page stores in the data tree is the user's alone. WebKit makes its files with the
  // usual modes: those of earlier runs are narrowed before it opens them.
  auto data = web_view_tree(*state / "webview", {.remove_links = true, .make_private = true});
  auto cached = web_view_tree(*cache / "webview", {.remove_links = true});
  if (!data || !cached) return {};
  // The sandbox binds the media keys' folder read-write; WebKit would make it by path.
  auto keys = core::open_folder_at(data->get(), "mediakeys", kOwn);
  if (!keys || !usable_own_folder(keys->get())) return {};
  auto version = core::open_folder_at(keys->get(), "v1", kOwn);
  if (!version || !usable_own_folder(version->get())) return {};
  return {*state / "webview", *cache / "webview"};
}

void place_media_registry(const std::filesystem::path& folder) {
  constexpr const char* kRegistry = "GST_REGISTRY";
  if (g_getenv(kRegistry)) return;
  // WebKit binds the folder read-write, so a link or anything else at its name gives way to a
  // fresh folder; one that is not there would stop the web process.
  auto made = core::open_own_folder(folder, {.make = true, .replace_other = true});
  if (!made || !usable_own_folder(made->get())) return;
  set_sandbox_variable(kRegistry, (folder / "registry.bin").string());
}

}  // namespace velmo::host::gtk
