/*
 * Turns page commands into calls on the backend helpers for API requests, streams, fetches and
 * saved credentials. A command body reads typed arguments from the call, hands them with any
 * shared state to one helper, and converts the result into an ipc::Outcome, moving a helper's
 * error into ipc::fail. The bodies keep nothing between calls; what lasts lives in ApiOrigins,
 * StreamCancels and the credential store. The argument tables declare what each body reads, and
 * the rows join name, table, run mode, error form and body, so a change to one usually needs the
 * others changed too.
 */
#include "backend/commands.h"

#include <array>

#include "backend/api_origins.h"
#include "backend/api_request.h"
#include "backend/credentials.h"
#include "backend/device_label.h"
#include "backend/fetches.h"
#include "backend/streams.h"

namespace velmo::backend {

namespace {

namespace key {
// The argument name does not settle the type behind it: the configure commands read ApiOrigins
// under this key, while api_stream and cancel_api_stream read StreamCancels. The tables and bodies
// share these constants so that both sides use the same spelling.
constexpr ipc::Key state{"state"};
// Only api_event_stream finds its StreamCancels under this name; api_stream uses the state key for
// the same type.
constexpr ipc::Key streams{"streams"};
constexpr ipc::Key origins{"origins"};
constexpr ipc::Key surface{"surface"};
constexpr ipc::Key platform{"platform"};
constexpr ipc::Key version{"version"};
constexpr ipc::Key capabilities{"capabilities"};
constexpr ipc::Key ui{"ui"};
constexpr ipc::Key media_hosts{"mediaHosts"};
constexpr ipc::Key method{"method"};
constexpr ipc::Key url{"url"};
constexpr ipc::Key bearer{"bearer"};
constexpr ipc::Key api_key{"apiKey"};
constexpr ipc::Key body{"body"};
constexpr ipc::Key headers{"headers"};
constexpr ipc::Key on_event{"onEvent"};
constexpr ipc::Key stream_id{"streamId"};
constexpr ipc::Key origin{"origin"};
constexpr ipc::Key record{"record"};
// The underscore is there because namespace is a C++ keyword; the argument itself is called
// "namespace". Its text is passed on as an origin.
constexpr ipc::Key namespace_{"namespace"};
constexpr ipc::Key value{"value"};
}  // namespace key

// The five texts and lists are all optional, so an absent one reaches apply_client_context as an
// empty optional rather than failing here.
ipc::Outcome configure_client_context(ipc::Call& call) {
  const ipc::Args& args = call.args();
  // Filled by position: surface, platform, version, capabilities, ui. Several neighbours share a
  // type, so a swapped pair would still compile.
  ClientContextFields fields{args.optional_text(key::surface), args.optional_text(key::platform),
                             args.optional_text(key::version),
                             args.optional_text_list(key::capabilities),
                             args.optional_text(key::ui)};
  if (auto applied = apply_client_context(args.state<ApiOrigins>(key::state), std::move(fields));
      !applied) {
    return ipc::fail(std::move(applied.error()));
  }
  return ipc::ok();
}

// The origins list is required and the media hosts are optional. The app's runtime goes along
// because the helper also warms the origins it applies.
ipc::Outcome configure_api_origins(ipc::Call& call) {
  const ipc::Args& args = call.args();
  auto applied = apply_and_warm_api_origins(args.state<ApiOrigins>(key::state),
                                            call.app().runtime(), args.text_list(key::origins),
                                            args.optional_text_list(key::media_hosts));
  if (!applied) return ipc::fail(std::move(applied.error()));
  return ipc::ok();
}

// An HTTP error status is not a command failure: a 404 comes back through ipc::ok with status 404
// in the JSON, and the page must look at it. Failures here are requests that got no usable answer.
ipc::Outcome api_request(ipc::Call& call) {
  const ipc::Args& args = call.args();
  // Filled by position. The bearer and the API key have the same type, so exchanging them would
  // compile and change which one choose_token prefers.
  ApiRequestArgs request{args.text(key::method),          args.text(key::url),
                         args.optional_text(key::bearer), args.optional_text(key::api_key),
                         args.optional_json(key::body),   args.optional_map(key::headers)};
  // Neither a stop token nor limits are passed, so the defaults hold: a 64 MiB body, 120 seconds
  // for the head and 30 seconds without a byte. This command has no stream id and cannot be
  // cancelled through cancel_api_stream.
  auto answer = send_api_request(args.state<ApiOrigins>(key::origins), request);
  if (!answer) return ipc::fail(std::move(answer.error()));
  return ipc::ok(api_response_to_json(*answer));
}

// Messages go to the page through the channel while the stream runs; the command's own answer is
// the final status, sent once the run returns.
ipc::Outcome api_stream(ipc::Call& call) {
  const ipc::Args& args = call.args();
  DataLineStreamArgs stream{args.text(key::url), args.optional_text(key::bearer),
                            args.optional_text(key::api_key), args.json(key::body),
                            args.optional_text(key::stream_id)};
  auto channel = args.channel(key::on_event);
  auto status = run_data_line_stream(
      args.state<StreamCancels>(key::state), args.state<ApiOrigins>(key::origins), stream,
      [&](const core::Json& message) { return channel->try_send(message); });
  if (!status) return ipc::fail(std::move(status.error()));
  return ipc::ok(core::Json(*status));
}

// Differs from api_stream in what it accepts: an optional method, page headers and an optional
// body, but no API key. Its answer is a JSON result instead of a bare status.
ipc::Outcome api_event_stream(ipc::Call& call) {
  const ipc::Args& args = call.args();
  EventStreamArgs stream{args.optional_text(key::method), args.text(key::url),
                         args.optional_text(key::bearer), args.optional_json(key::body),
                         args.optional_map(key::headers), args.optional_text(key::stream_id)};
  auto channel = args.channel(key::on_event);
  auto result = run_event_stream(
      args.state<StreamCancels>(key::streams), args.state<ApiOrigins>(key::origins), stream,
      [&](const core::Json& message) { return channel->try_send(message); });
  if (!result) return ipc::fail(std::move(result.error()));
  return ipc::ok(event_stream_result_to_json(*result));
}

// Marks the stream id cancelled and wakes the stream running under it.
ipc::Outcome cancel_api_stream(ipc::Call& call) {
  // Nothing is reported back about whether a stream was running under the id; the page gets a
  // plain ok either way.
  const ipc::Args& args = call.args();
  cancel_stream(args.state<StreamCancels>(key::state), args.text(key::stream_id));
  return ipc::ok();
}

// The allow list is taken from the configured origins before anything is fetched, so a failure to
// get it ends the command without a buffer or a request.
ipc::Outcome fetch_bytes(ipc::Call& call) {
  auto list = media_host_allow_list(call.args().state<ApiOrigins>(key::origins));
  if (!list) return ipc::fail(std::move(list.error()));
  // The bytes are written straight into the answer's buffer, which avoids carrying binary data as
  // JSON. On failure the buffer is dropped and only the error is answered.
  auto body = call.answer_buffer();
  auto fetched = fetch_bytes_into(*list, call.args().text(key::url), kFetchBytesLimit, *body);
  if (!fetched) return ipc::fail(std::move(fetched.error()));
  return ipc::ok_buffer(std::move(body));
}

ipc::Outcome fetch_skill_source(ipc::Call& call) {
  auto text = fetch_skill_text(call.args().text(key::url), kSkillSourceLimit);
  if (!text) return ipc::fail(std::move(text.error()));
  return ipc::ok(core::Json(std::move(*text)));
}

// The origin is a reference into the call's arguments, and the callback borrows it in turn, so
// both must be used before the call ends.
ipc::Outcome session_refresh_clear(ipc::Call& call) {
  const std::string& origin = call.args().text(key::origin);
  auto cleared = with_credential_store(
      call.app(), [&](CredentialAccess access) { return clear_session(access, origin); });
  if (!cleared) return ipc::fail(std::move(cleared.error()));
  return ipc::ok();
}

ipc::Outcome session_refresh_read(ipc::Call& call) {
  const std::string& origin = call.args().text(key::origin);
  auto record = with_credential_store(
      call.app(), [&](CredentialAccess access) { return read_session(access, origin); });
  if (!record) return ipc::fail(std::move(record.error()));
  // Two layers are unwrapped: the outer one says whether the store could be read, the inner one
  // whether a session exists. No session is an ok without a value, and so is a stored record that
  // read_session found unreadable and removed.
  if (!*record) return ipc::ok();
  return ipc::ok(session_record_to_json(**record));
}

// The record is passed on as raw JSON; write_session checks its size, shape and contents before it
// touches the store.
ipc::Outcome session_refresh_write(ipc::Call& call) {
  const ipc::Args& args = call.args();
  auto written = with_credential_store(call.app(), [&](CredentialAccess access) {
    return write_session(access, args.text(key::origin), args.json(key::record));
  });
  if (!written) return ipc::fail(std::move(written.error()));
  return ipc::ok();
}

// An absent value is a request to delete: save_api_key removes the stored key then. An empty
// string is still a value and is written.
ipc::Outcome store_api_key(ipc::Call& call) {
  const ipc::Args& args = call.args();
  const std::optional<std::string> value = args.optional_text(key::value);
  auto saved = with_credential_store(call.app(), [&](CredentialAccess access) {
    return save_api_key(access, args.text(key::namespace_), value);
  });
  if (!saved) return ipc::fail(std::move(saved.error()));
  return ipc::ok();
}

ipc::Outcome read_api_key(ipc::Call& call) {
  const std::string& origin = call.args().text(key::namespace_);
  auto stored = with_credential_store(
      call.app(), [&](CredentialAccess access) { return load_api_key(access, origin); });
  if (!stored) return ipc::fail(std::move(stored.error()));
  // As with sessions, a key that was never saved is an ok without a value, not an error.
  if (!*stored) return ipc::ok();
  return ipc::ok(core::Json(std::move(**stored)));
}

ipc::Outcome device_label(ipc::Call&) {
  // The backend:: qualifier picks the helper declared in the header. Unqualified, the name would
  // first find this command, which takes an ipc::Call.
  return ipc::ok(core::Json(backend::device_label(host_name_sources_from_environment())));
}

namespace a = ipc::arg;

// Each table has to agree with its body in key and kind: what the body reads with optional_text is
// declared optional_text here, and state entries name the same type.
constexpr ipc::ArgSpec kConfigureClientContext[] = {
    a::state<ApiOrigins>(key::state),         a::optional_text(key::surface),
    a::optional_text(key::platform),          a::optional_text(key::version),
    a::optional_text_list(key::capabilities), a::optional_text(key::ui)};
constexpr ipc::ArgSpec kConfigureApiOrigins[] = {a::state<ApiOrigins>(key::state),
                                                 a::text_list(key::origins),
                                                 a::optional_text_list(key::media_hosts)};
constexpr ipc::ArgSpec kApiRequest[] = {a::state<ApiOrigins>(key::origins),
                                        a::text(key::method),
                                        a::text(key::url),
                                        a::optional_text(key::bearer),
                                        a::optional_text(key::api_key),
                                        a::optional_json_value(key::body),
                                        a::optional_map(key::headers)};
// The body is a required JSON value here, whereas api_request and api_event_stream declare it
// optional.
constexpr ipc::ArgSpec kApiStream[] = {a::state<StreamCancels>(key::state),
                                       a::state<ApiOrigins>(key::origins),
                                       a::text(key::url),
                                       a::optional_text(key::bearer),
                                       a::optional_text(key::api_key),
                                       a::json_value(key::body),
                                       a::channel(key::on_event),
                                       a::optional_text(key::stream_id)};
constexpr ipc::ArgSpec kApiEventStream[] = {
    a::state<StreamCancels>(key::streams), a::state<ApiOrigins>(key::origins),
    a::optional_text(key::method),         a::text(key::url),
    a::optional_text(key::bearer),         a::optional_json_value(key::body),
    a::optional_map(key::headers),         a::channel(key::on_event),
    a::optional_text(key::stream_id)};
// The stream id is required here though optional when a stream is started; a page that wants to
// cancel should therefore choose an id at the start.
constexpr ipc::ArgSpec kCancelApiStream[] = {a::state<StreamCancels>(key::state),
                                             a::text(key::stream_id)};
constexpr ipc::ArgSpec kOriginsUrl[] = {a::state<ApiOrigins>(key::origins), a::text(key::url)};
constexpr ipc::ArgSpec kUrl[] = {a::text(key::url)};
// Shared by session_refresh_clear and session_refresh_read, so an argument added for one is
// declared for both.
constexpr ipc::ArgSpec kOrigin[] = {a::text(key::origin)};
constexpr ipc::ArgSpec kSessionRefreshWrite[] = {a::text(key::origin), a::json_value(key::record)};
constexpr ipc::ArgSpec kStoreApiKey[] = {a::text(key::namespace_), a::optional_text(key::value)};
constexpr ipc::ArgSpec kReadApiKey[] = {a::text(key::namespace_)};

// The short words of the runs and error forms stay inside the rows.
consteval auto backend_rows() {
  using enum ipc::Runs;
  using enum ipc::ErrorForm;
  // The error form must suit what the body passes to ipc::fail. The session commands fail with a
  // CommandError and use record; api_request and the API key commands fail with a string and use
  // text; cancel_api_stream and device_label have no failing path and use none. Only
  // cancel_api_stream runs at_once. The array's size is deduced, so a new row needs no count
  // changed.
  return std::to_array<ipc::CommandSpec>({
      // name, arguments, runs, error form, body
      {"configure_client_context", kConfigureClientContext, task, record,
       &configure_client_context},
      {"configure_api_origins", kConfigureApiOrigins, task, text, &configure_api_origins},
      {"api_request", kApiRequest, task, text, &api_request},
      {"api_stream", kApiStream, task, text, &api_stream},
      {"api_event_stream", kApiEventStream, task, record, &api_event_stream},
      {"cancel_api_stream", kCancelApiStream, at_once, none, &cancel_api_stream},
      {"fetch_bytes", kOriginsUrl, task, coded_text, &fetch_bytes},
      {"fetch_skill_source", kUrl, task, record, &fetch_skill_source},
      {"session_refresh_clear", kOrigin, task, record, &session_refresh_clear},
      {"session_refresh_read", kOrigin, task, record, &session_refresh_read},
      {"session_refresh_write", kSessionRefreshWrite, task, record, &session_refresh_write},
      {"store_api_key", kStoreApiKey, task, text, &store_api_key},
      {"read_api_key", kReadApiKey, task, text, &read_api_key},
      {"device_label", {}, task, none, &device_label},
  });
}

// Named at namespace scope to give the rows static storage; the span below only points at them.
constexpr auto kRows = backend_rows();

}  // namespace

// With constinit the span is set before any dynamic initialisation, so start-up code in other
// translation units can read it. A const at namespace scope would normally be private to its file;
// the extern declaration in commands.h is what makes it visible outside.
constinit const std::span<const ipc::CommandSpec> COMMANDS = kRows;

}  // namespace velmo::backend
