#pragma once
// What the host commands ("plugin:<plug-in>|<command>") share, whichever folder serves them: a
// plug-in's commands are rows of the command kit (ErrorForm::host gives them the host's texts),
// found by name here, and a call no row takes is answered here.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.h"
#include "host/invocation.h"
#include "ipc/command.h"

namespace velmo::ipc {

// Answers the call once with `text` as the page's error.
void reject(host::Invocation& invocation, std::string_view text);
// Answers "Command <command> not found": the plug-in has no such command.
void reply_not_found(host::Invocation& invocation, std::string_view command);

// Starts the row of `rows` named `command`, else answers "Command <command> not found".
void serve_plugin_command(App& app, std::span<const CommandSpec> rows, std::string_view command,
                          host::Invocation& invocation);

// A port's outcome as a body's: null for nothing, else the value; the port's text as the failure.
template <class T>
Outcome port_outcome(std::expected<T, std::string> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return ok();
  } else {
    return ok(core::Json(std::move(*outcome)));
  }
}

}  // namespace velmo::ipc
