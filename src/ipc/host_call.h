#pragma once
// What the host commands ("plugin:<plug-in>|<command>") share, whichever folder serves them: their
// arguments by key with the host's error texts, and the one answer of a call.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.h"
#include "host/invocation.h"

namespace velmo::ipc {

using HostResult = std::expected<core::Json, std::string>;

// Answers the call once: the value, or the text as the page's error.
void reply(host::Invocation& invocation, const HostResult& outcome);
// Answers "Command <command> not found": the plug-in has no such command.
void reply_not_found(host::Invocation& invocation, std::string_view command);

// A port's outcome as the call's answer: null for nothing, else the value.
template <class T>
HostResult to_host_result(std::expected<T, std::string> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  if constexpr (std::is_void_v<T>) {
    return core::Json(nullptr);
  } else {
    return core::Json(*outcome);
  }
}

// Reads the call's arguments where they are; the invocation must outlive it.
class HostArgs {
 public:
  HostArgs(const host::Invocation& invocation, std::string_view command);

  // The argument under `key`; null when it is missing or null.
  const core::Json* find(std::string_view key) const;
  // "command <command> missing required key <key>"
  std::string missing(std::string_view key) const;
  // "invalid args `<key>` for command `<command>`: <reason>"
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  std::string command_;
  const core::Json* args_ = nullptr;  // the payload when it is an object
};

}  // namespace velmo::ipc
