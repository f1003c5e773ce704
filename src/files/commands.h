#pragma once
// Command bodies of local files and folders.

#include "ipc/command.h"

namespace velmo::files {

ipc::Outcome save_export_file(ipc::Call& call);
ipc::Outcome save_bytes(ipc::Call& call);
ipc::Outcome save_url_to_dir(ipc::Call& call);
// Owned by backend access in the command table; here because it writes a local file.
ipc::Outcome download_url(ipc::Call& call);
ipc::Outcome read_local_media(ipc::Call& call);
ipc::Outcome pick_directory(ipc::Call& call);
ipc::Outcome pick_local_media(ipc::Call& call);
ipc::Outcome open_path(ipc::Call& call);
ipc::Outcome reveal_in_folder(ipc::Call& call);
ipc::Outcome set_watch_folder(ipc::Call& call);

}  // namespace velmo::files
