#pragma once
// Start-up: wires every part of the program into the application host, builds the configuration
// on a thread of its own and hands the main thread to the host's event loop.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "config/app_context.h"
#include "host/application.h"
#include "ipc/app.h"

namespace velmo::shell {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

using ContextBuilder =
    std::function<std::expected<config::AppContext, std::string>(config::FrontendAssets)>;

// The process's first step, before the host exists and anything is opened or written: standard
// streams that a launcher closed are opened on /dev/null, and a start as root with another
// user's HOME ends at once with one line and exit code 101.
void prepare_process();

// Start-up steps up to the built application: facilities, managed states, callbacks, the
// configuration (on `context_thread`) and the host's build. A failure prints one line on standard
// error and ends the process with exit code 101. The returned handle must outlive the host's loop.
std::unique_ptr<ipc::App> build_application(host::ApplicationHost& host,
                                            const config::FrontendAssets& assets,
                                            const ContextBuilder& build_context);

// Never returns: the process ends with the event loop's exit code, or 101 when start-up fails.
// `assets` is the embedded front end (empty for hosts that show no page).
[[noreturn]] void main(host::ApplicationHost& host, const config::FrontendAssets& assets = {},
                       const ContextBuilder& build_context = &config::generate_app_context);

}  // namespace velmo::shell
