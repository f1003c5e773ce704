#include "backend/commands.h"

#include "backend/api_origins.h"
#include "backend/api_request.h"
#include "backend/credentials.h"
#include "backend/device_label.h"
#include "backend/fetches.h"
#include "backend/streams.h"

namespace velmo::backend {

ipc::Outcome configure_client_context(ipc::Call& call) {
  const ipc::Args& args = call.args();
  ClientContextFields fields{args.optional_text("surface"), args.optional_text("platform"),
                             args.optional_text("version"), args.optional_text_list("capabilities"),
                             args.optional_text("ui")};
  if (auto applied = apply_client_context(args.state<ApiOrigins>("state"), std::move(fields));
      !applied) {
    return ipc::fail(std::move(applied.error()));
  }
  return ipc::ok();
}

ipc::Outcome configure_api_origins(ipc::Call& call) {
  const ipc::Args& args = call.args();
  auto health = apply_api_origins(args.state<ApiOrigins>("state"), args.text_list("origins"),
                                  args.optional_text_list("mediaHosts"));
  if (!health) return ipc::fail(std::move(health.error()));
  // Outside the ApiOrigins lock: the warm-up list has its own, and the two never nest.
  if (auto fresh = unwarmed_health_urls(*health); !fresh.empty()) {
    call.app().runtime().spawn([urls = std::move(fresh)] { warm_api_origins(urls); });
  }
  return ipc::ok();
}

ipc::Outcome api_request(ipc::Call& call) {
  const ipc::Args& args = call.args();
  ApiRequestArgs request{args.text("method"),          args.text("url"),
                         args.optional_text("bearer"), args.optional_text("apiKey"),
                         args.optional_json("body"),   args.optional_map("headers")};
  auto answer = send_api_request(args.state<ApiOrigins>("origins"), request);
  if (!answer) return ipc::fail(std::move(answer.error()));
  return ipc::ok(api_response_to_json(*answer));
}

ipc::Outcome api_stream(ipc::Call& call) {
  const ipc::Args& args = call.args();
  DataLineStreamArgs stream{args.text("url"), args.optional_text("bearer"),
                            args.optional_text("apiKey"), args.json("body"),
                            args.optional_text("streamId")};
  auto channel = args.channel("onEvent");
  auto status = run_data_line_stream(
      args.state<StreamCancels>("state"), args.state<ApiOrigins>("origins"), stream,
      [&](const core::Json& message) { return channel->try_send(message); });
  if (!status) return ipc::fail(std::move(status.error()));
  return ipc::ok(core::Json(*status));
}

ipc::Outcome api_event_stream(ipc::Call& call) {
  const ipc::Args& args = call.args();
  EventStreamArgs stream{args.optional_text("method"), args.text("url"),
                         args.optional_text("bearer"), args.optional_json("body"),
                         args.optional_map("headers"), args.optional_text("streamId")};
  auto channel = args.channel("onEvent");
  auto result = run_event_stream(
      args.state<StreamCancels>("streams"), args.state<ApiOrigins>("origins"), stream,
      [&](const core::Json& message) { return channel->try_send(message); });
  if (!result) return ipc::fail(std::move(result.error()));
  return ipc::ok(event_stream_result_to_json(*result));
}

ipc::Outcome fetch_bytes(ipc::Call& call) {
  auto list = media_host_allow_list(call.args().state<ApiOrigins>("origins"));
  if (!list) return ipc::fail(std::move(list.error()));
  auto body = call.answer_buffer();
  auto fetched = fetch_bytes_into(*list, call.args().text("url"), kFetchBytesLimit, *body);
  if (!fetched) return ipc::fail(std::move(fetched.error()));
  return ipc::ok_buffer(std::move(body));
}
ipc::Outcome fetch_skill_source(ipc::Call& call) {
  auto text = fetch_skill_text(call.args().text("url"), kSkillSourceLimit);
  if (!text) return ipc::fail(std::move(text.error()));
  return ipc::ok(core::Json(std::move(*text)));
}
namespace {

// Every store call runs on the blocking pool, under the one lock of the credential store.
template <class F>
auto with_credential_store(ipc::Call& call, F&& body) {
  CredentialAccess access{call.app().ports().credentials, credential_store_lock()};
  return call.app().runtime().run_blocking([&] { return body(access); });
}

}  // namespace

ipc::Outcome session_refresh_clear(ipc::Call& call) {
  const std::string& origin = call.args().text("origin");
  auto cleared = with_credential_store(
      call, [&](CredentialAccess access) { return clear_session(access, origin); });
  if (!cleared) return ipc::fail(std::move(cleared.error()));
  return ipc::ok();
}

ipc::Outcome session_refresh_read(ipc::Call& call) {
  const std::string& origin = call.args().text("origin");
  auto record = with_credential_store(
      call, [&](CredentialAccess access) { return read_session(access, origin); });
  if (!record) return ipc::fail(std::move(record.error()));
  if (!*record) return ipc::ok();
  return ipc::ok(session_record_to_json(**record));
}

ipc::Outcome session_refresh_write(ipc::Call& call) {
  const ipc::Args& args = call.args();
  auto written = with_credential_store(call, [&](CredentialAccess access) {
    return write_session(access, args.text("origin"), args.json("record"));
  });
  if (!written) return ipc::fail(std::move(written.error()));
  return ipc::ok();
}

ipc::Outcome store_api_key(ipc::Call& call) {
  const ipc::Args& args = call.args();
  const std::optional<std::string> value = args.optional_text("value");
  auto saved = with_credential_store(call, [&](CredentialAccess access) {
    return save_api_key(access, args.text("namespace"), value);
  });
  if (!saved) return ipc::fail(std::move(saved.error()));
  return ipc::ok();
}

ipc::Outcome read_api_key(ipc::Call& call) {
  const std::string& origin = call.args().text("namespace");
  auto key = with_credential_store(
      call, [&](CredentialAccess access) { return load_api_key(access, origin); });
  if (!key) return ipc::fail(std::move(key.error()));
  if (!*key) return ipc::ok();
  return ipc::ok(core::Json(std::move(**key)));
}
ipc::Outcome device_label(ipc::Call&) {
  return ipc::ok(core::Json(backend::device_label(host_name_sources_from_environment())));
}

}  // namespace velmo::backend
