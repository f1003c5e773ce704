#pragma once
// The updater's host commands: "plugin:updater|check", "download", "install" and
// "download_and_install", over the UpdaterState the app manages.

#include <string_view>

#include "host/invocation.h"
#include "ipc/app.h"

namespace velmo::updater {

// Answers one "plugin:updater|<command>" call; feeds and downloads run off the calling thread.
void serve_updater_command(ipc::App& app, std::string_view command, host::Invocation& invocation);

}  // namespace velmo::updater
