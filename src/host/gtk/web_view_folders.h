#pragma once
// The program's own folders that WebKit binds into the web process's sandbox or writes for the
// web view: the web view's data and cache trees and the folder of GStreamer's registry.

#include <filesystem>
#include <optional>

namespace velmo::host::gtk {

// Each made a real folder of this user, what else held its name replaced; none where that
// failed, and WebKit is then not handed it.
struct WebViewFolders {
  // The web view's data tree (with "mediakeys/v1", which the sandbox binds read-write) and cache
  // tree, both or none; no link is left inside either. None: the web view keeps nothing.
  std::optional<std::filesystem::path> data, cache;
};

// Makes the web view's folders beneath the program's own state and cache folders. Main thread,
// before the web context is made.
WebViewFolders prepare_web_view_folders(const std::optional<std::filesystem::path>& state,
                                        const std::optional<std::filesystem::path>& cache);

// WebKit lets the sandboxed web process write the folder that holds GStreamer's registry: by
// default the user's whole cache folder. Unless the user named a registry, it moves into
// `folder`, which holds nothing else; where that folder cannot be made a real one of this user's,
// no registry is named, since WebKit would bind what is not there. The variable set is among
// web_sandbox_variables(). Main thread, before the first web process starts.
void place_media_registry(const std::filesystem::path& folder);

}  // namespace velmo::host::gtk
