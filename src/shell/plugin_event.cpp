/*
 * Serves the page's event commands: subscribing hands out a number, and sending passes an event to
 * the host's emitter. The argument specs run the read_ functions over the raw JSON, and the bodies
 * then fetch the typed values by key. emit and emit_to share send and differ only in the target.
 * The one piece of state is the counter behind listen.
 */
#include "shell/plugins.h"

#include <any>
#include <array>
#include <atomic>
#include <cstdint>

#include "ipc/events.h"
#include "ipc/host_call.h"

namespace velmo::shell {

namespace event_plugin {

namespace {

using core::Json;
using Read = std::expected<std::any, std::string>;

namespace key {
constexpr ipc::Key event{"event"};
constexpr ipc::Key event_id{"eventId"};
constexpr ipc::Key payload{"payload"};
constexpr ipc::Key target{"target"};
}  // namespace key

// Ids of the page's event subscriptions: delivery itself goes to every page through the
// bridge, so the host only hands ids out.
std::atomic<std::uint64_t> g_next_listener_id{1};

// The type test stands first so that get<std::string> runs only on a text. Names the rule does not
// allow, and values that are not texts, get the same message.
Read read_event_name(const Json& v) {
  if (!v.is_string() || !ipc::is_legal_event_name(v.get<std::string>())) {
    return std::unexpected(
        std::string("Event name must include only alphanumeric characters, `-`, "
                    "`/`, `:` and `_`."));
  }
  return v.get<std::string>();
}

Read read_listener_id(const Json& v) {
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0) {
    return std::unexpected(std::string("expected u32"));
  }
  return v.get<std::uint64_t>();
}

// A window's label, given alone or as {"label": …}.
Read read_target_label(const Json& v) {
  // Both "main" and {"label": "main"} give "main"; other members of the object are not looked at.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("label") && v["label"].is_string()) {
    return v["label"].get<std::string>();
  }
  return std::unexpected(std::string("expected a label"));
}

// fetch_add gives the value before the addition, so the first call answers 1 and the next 2. Being
// atomic, it gives no number to two callers.
ipc::Outcome listen(ipc::Call&) {
  return ipc::ok(Json(g_next_listener_id.fetch_add(1)));
}

// No record of subscriptions is kept here, so there is nothing to remove, and a number that was
// never handed out is answered with success too.
ipc::Outcome unlisten(ipc::Call&) {
  return ipc::ok();
}

// The type asked of record has to be the one the reader stored: read_event_name puts a std::string
// in the std::any.
ipc::Outcome send(ipc::Call& call, const host::EventTarget& target) {
  const auto& args = call.args();
  // An event sent without a payload goes out with null.
  const auto payload = args.optional_json(key::payload);
  if (auto sent = call.app().events().emit(args.record<std::string>(key::event), target,
                                           payload.value_or(Json(nullptr)));
      !sent) {
    return ipc::fail(std::string("the event could not be sent"));
  }
  return ipc::ok();
}

ipc::Outcome emit(ipc::Call& call) {
  return send(call, host::EventTarget::all());
}

ipc::Outcome emit_to(ipc::Call& call) {
  return send(call, host::EventTarget::window(call.args().record<std::string>(key::target)));
}

namespace a = ipc::arg;

constexpr ipc::ArgSpec kListen[] = {a::record(key::event, "event name", &read_event_name)};
constexpr ipc::ArgSpec kUnlisten[] = {a::record(key::event, "event name", &read_event_name),
                                      a::record(key::event_id, "u32", &read_listener_id)};
constexpr ipc::ArgSpec kEmit[] = {a::record(key::event, "event name", &read_event_name),
                                  a::optional_json_value(key::payload)};
constexpr ipc::ArgSpec kEmitTo[] = {a::record(key::event, "event name", &read_event_name),
                                    a::record(key::target, "label", &read_target_label),
                                    a::optional_json_value(key::payload)};

consteval auto event_rows() {
  using enum ipc::Runs;
  using enum ipc::ErrorForm;
  return std::to_array<ipc::CommandSpec>({
      // name, arguments, runs, error form, body
      {"listen", kListen, at_once, host, &listen},
      {"unlisten", kUnlisten, at_once, host, &unlisten},
      {"emit", kEmit, at_once, host, &emit},
      {"emit_to", kEmitTo, at_once, host, &emit_to},
  });
}

constexpr auto kRows = event_rows();

}  // namespace

}  // namespace event_plugin

// The span only views kRows, which has static storage, so the rows stay valid for the whole run.
constinit const std::span<const ipc::CommandSpec> EVENT_COMMANDS = event_plugin::kRows;

}  // namespace velmo::shell
