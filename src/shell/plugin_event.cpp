#include "shell/plugins.h"

#include <atomic>
#include <cstdint>

#include "ipc/events.h"
#include "ipc/host_call.h"

namespace velmo::shell {

namespace {

using core::Json;

// Ids of the page's event subscriptions: delivery itself goes to every page through the
// bridge, so the host only hands ids out.
std::atomic<std::uint64_t> g_next_listener_id{1};

ipc::HostResult run_event_command(ipc::App& app, std::string_view command,
                                  const host::Invocation& invocation) {
  const ipc::HostArgs args(invocation, command);
  const Json* event = args.find("event");
  if (!event) return std::unexpected(args.missing("event"));
  if (!event->is_string() || !ipc::is_legal_event_name(event->get<std::string>())) {
    return std::unexpected(
        args.invalid("event",
                     "Event name must include only alphanumeric characters, `-`, "
                     "`/`, `:` and `_`."));
  }
  const std::string name = event->get<std::string>();
  if (command == "listen") return Json(g_next_listener_id.fetch_add(1));
  if (command == "unlisten") {
    const Json* id = args.find("eventId");
    if (!id) return std::unexpected(args.missing("eventId"));
    if (!id->is_number_integer() || id->get<std::int64_t>() < 0)
      return std::unexpected(args.invalid("eventId", "expected u32"));
    return Json(nullptr);
  }
  const Json* payload = args.find("payload");
  host::EventTarget target = host::EventTarget::all();
  if (command == "emit_to") {
    const Json* to = args.find("target");
    if (!to) return std::unexpected(args.missing("target"));
    if (to->is_string()) {
      target = host::EventTarget::window(to->get<std::string>());
    } else if (to->is_object() && to->contains("label") && (*to)["label"].is_string()) {
      target = host::EventTarget::window((*to)["label"].get<std::string>());
    } else {
      return std::unexpected(args.invalid("target", "expected a label"));
    }
  }
  if (auto sent = app.events().emit(name, target, payload ? *payload : Json(nullptr)); !sent) {
    return std::unexpected(std::string("the event could not be sent"));
  }
  return Json(nullptr);
}

}  // namespace

void serve_event_command(ipc::App& app, std::string_view command, host::Invocation& invocation) {
  if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") {
    return ipc::reply_not_found(invocation, command);
  }
  ipc::reply(invocation, run_event_command(app, command, invocation));
}

}  // namespace velmo::shell
