#pragma once
// What the host commands the shell serves share: their arguments by key with the host's error
// texts, and the one answer of a call.

#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"
#include "host/invocation.h"

namespace velmo::shell {

using HostResult = std::expected<core::Json, std::string>;

// Answers the call once: the value, or the text as the page's error.
void reply(host::Invocation& invocation, const HostResult& outcome);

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

}  // namespace velmo::shell
