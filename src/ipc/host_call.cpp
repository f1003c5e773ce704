#include "ipc/host_call.h"

#include "ipc/command.h"

namespace velmo::ipc {

using core::Json;

void reply(host::Invocation& invocation, const HostResult& outcome) {
  if (!invocation.responder) return;
  if (outcome) {
    invocation.responder->resolve(*outcome);
  } else {
    invocation.responder->reject(Json(outcome.error()));
  }
}

void reply_not_found(host::Invocation& invocation, std::string_view command) {
  reply(invocation, std::unexpected("Command " + std::string(command) + " not found"));
}

HostArgs::HostArgs(const host::Invocation& invocation, std::string_view command)
    : command_(command) {
  if (const auto* json = std::get_if<Json>(&invocation.payload); json && json->is_object()) {
    args_ = json;
  }
}

const Json* HostArgs::find(std::string_view key) const {
  if (!args_) return nullptr;
  const auto it = args_->find(key);
  return it == args_->end() || it->is_null() ? nullptr : &*it;
}

std::string HostArgs::missing(std::string_view key) const {
  return ipc::missing_key_text(command_, key);
}

std::string HostArgs::invalid(std::string_view key, std::string_view reason) const {
  return ipc::argument_error(command_, key, reason);
}

}  // namespace velmo::ipc
