/*
 * Carries one upload from request to response. start_media_upload snapshots the API configuration
 * into a context, run_media_upload registers the id and waits for a slot, and transfer_and_record
 * makes the presign POST, the PUT of the bytes and the record POST. Failures leave in two ways: a
 * cancel, a failed connection or a local problem is the outcome's error text, while a refusal by
 * the backend or the object store comes back as a response, passed through or built as a 502. One
 * cancel flag is looked at between the steps until the record call goes out.
 */
#include "upload/upload_flow.h"

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "backend/api_client.h"
#include "backend/url_policy.h"
#include "core/never_destroyed.h"
#include "core/text.h"
#include "ipc/command_error.h"

namespace velmo::upload {

namespace {

namespace http = backend::http;
using backend::ApiResponse;
using core::Json;

// read_upload_target unpacks the result by position, so the order here decides which address
// receives the bytes.
constexpr core::RecordKeys<2> kPresignKeys = {"uploadUrl", "assetUrl"};
constexpr core::RecordKeys<2> kRecordKeys = {"url", "readUrl"};

// The listed members of a body that are JSON texts. A body that is not JSON counts as null, and
// so does one that gives a listed key twice: a repeat elsewhere in it is still JSON.
template <std::size_t N>
std::array<std::optional<std::string>, N> text_members(std::string_view body,
                                                       const core::RecordKeys<N>& keys) {
  // Both early returns hand back this array still empty, so a bad body looks the same as missing
  // members. A body {"uploadUrl":"a","assetUrl":5} gives "a" and nothing, which read_upload_target
  // turns into no target.
  std::array<std::optional<std::string>, N> out;
  auto parsed = core::parse_json_strict(body, core::DuplicateKeys::keep);
  if (!parsed) return out;
  auto members = core::read_record(*parsed, keys);
  if (!members) return out;
  for (std::size_t i = 0; i < N; ++i) {
    const Json* member = (*members)[i];
    if (member != nullptr && member->is_string()) out[i] = member->get<std::string>();
  }
  return out;
}

// Members in ascending byte order of their keys.
Json presign_body(const UploadFile& file) {
  return Json{
      {"contentType", file.content_type}, {"fileName", file.file_name}, {"size", file.size}};
}

// Here "filePath" is the asset address from the presign answer, not the path of the local file.
Json record_body(const UploadFile& file, const std::string& asset_url) {
  return Json{{"contentType", file.content_type},
              {"fileName", file.file_name},
              {"filePath", asset_url},
              {"size", file.size}};
}

// The call's deadline fails the upload as a whole; every other failure keeps the client's words.
std::string api_call_failure_text(ApiCallFailure failure) {
  if (failure.timed_out) return std::string(kUploadFailed);
  return std::move(failure.text);
}

// A bearer asked of the page, else the credential the upload started with.
std::expected<std::string, std::string> await_fresh_bearer(UploadReporter& reporter,
                                                           const std::string& credential,
                                                           const core::CancelFlag& flag) {
  if (flag.cancelled()) return std::unexpected(std::string(kUploadCancelled));
  auto fresh = reporter.fresh_bearer(flag.token());
  // fresh_bearer returns nothing both for a stop and for a wait that ran out. This second look
  // tells them apart; without it a cancelled upload would go on with the old credential.
  if (flag.cancelled()) return std::unexpected(std::string(kUploadCancelled));
  if (fresh) return std::move(*fresh);
  return credential;
}

// The flow after registration; everything it took is released by the caller's guards.
UploadOutcome transfer_and_record(const UploadRequest& request, const UploadContext& context,
                                  const std::shared_ptr<UploadReporter>& reporter,
                                  const core::CancelFlag& flag) {
  const auto cancelled = [] { return std::unexpected(std::string(kUploadCancelled)); };
  const UploadFile& file = request.file;

  if (auto credential = require_credential(request.credential); !credential) {
    return std::unexpected(std::move(credential.error()));
  }
  if (flag.cancelled()) return cancelled();
  // The path constants begin with a slash, so a base ending in "/api/" is cut to "/api" and gives
  // "/api/v1/assets/uploads/presign" without a doubled slash.
  const std::string base(core::trim_trailing_slashes(request.api_base));

  reporter->emit(UploadEvent::phase_of(UploadPhase::presign));
  auto bearer = await_fresh_bearer(*reporter, request.credential, flag);
  if (!bearer) return std::unexpected(std::move(bearer.error()));
  if (flag.cancelled()) return cancelled();
  auto presign =
      post_api_json(context.api_client, context.origins, base + std::string(kPresignPath), *bearer,
                    presign_body(file), flag.token(), context.api_deadline);
  // An answer that arrived is used; only a call the cancel cut short ends as cancelled.
  if (!presign) {
    if (flag.cancelled()) return cancelled();
    return std::unexpected(api_call_failure_text(std::move(presign.error())));
  }
  // A refusal such as 403 reaches the caller whole, as a value and not as an error. Anything below
  // 400 is read for its addresses and becomes a 502 if they are missing.
  if (presign->status >= 400) return std::move(*presign);

  const auto target = read_upload_target(presign->body);
  if (!target) return upload_error_response("Upload authorization was incomplete");
  // The address comes from an answer, so it has to pass the media host list before the file is
  // opened. The PUT is built from the result of this check, not from the raw text.
  auto checked = backend::check_url_policy(context.media_hosts, target->upload_url);
  if (!checked) return std::unexpected(ipc::command_error_to_string(checked.error()));

  auto body = ProgressBody::open(reporter, file);
  if (!body) return std::unexpected(std::move(body.error()));

  reporter->emit(UploadEvent::phase_of(UploadPhase::upload));
  // Tells the page the total before any byte is read; the body's own next event may be a whole MiB
  // away.
  reporter->emit(UploadEvent::progress(0, file.size));
  // Nothing but the two headers: no authorization and no client headers go to the object store.
  const http::HeaderList headers = {{"Content-Type", file.content_type},
                                    {"Content-Length", std::to_string(file.size)}};
  if (flag.cancelled()) return cancelled();
  http::Request put("PUT", std::move(*checked));
  put.headers = headers;
  put.body = progress_body_source(std::move(*body));
  put.only_given_headers = true;
  put.head_timeout = context.transfer_head_timeout;
  put.idle_timeout = context.transfer_idle_timeout;
  // Reading the file happens inside this call through the body source, so a read error or an early
  // end of the file also surfaces here and is reported as the general upload failure.
  auto stored = context.object_store_client.send(std::move(put), flag.token());
  if (!stored) {
    if (flag.cancelled()) return cancelled();
    return std::unexpected(std::string(kUploadFailed));
  }
  // Stricter than the API calls: since redirects are not followed, a 307 arrives here as it is and
  // must count as failed, because the bytes were not stored.
  if (const std::uint16_t status = stored->status(); status < 200 || status > 299) {
    return upload_error_response("Upload failed: HTTP " + std::to_string(status));
  }

  reporter->emit(UploadEvent::phase_of(UploadPhase::record));
  // Asked for again instead of reusing the presign bearer, which may have run out during a long
  // transfer. If the page gives none, the starting credential is used.
  auto record_bearer = await_fresh_bearer(*reporter, request.credential, flag);
  if (!record_bearer) return std::unexpected(std::move(record_bearer.error()));
  if (flag.cancelled()) return cancelled();
  // Not raced with cancellation: once the record call went out, the upload completes.
  auto record =
      post_api_json(context.api_client, context.origins, base + std::string(kRecordPath),
                    *record_bearer, record_body(file, target->asset_url), {}, context.api_deadline);
  // The cancel flag is not consulted, unlike after the presign call: this call got no stop token,
  // so its failure is never the work of a cancel.
  if (!record) return std::unexpected(api_call_failure_text(std::move(record.error())));
  if (record->status >= 400) return std::move(*record);

  auto url = read_recorded_url(record->body);
  if (!url) return upload_error_response("Upload returned no URL");
  // The status is the flow's own: a record answer of 200 still ends as 201, and its other members
  // are dropped.
  return ApiResponse{201, core::write_json(Json{{"url", *url}}), {}};
}

}  // namespace

std::optional<UploadTarget> read_upload_target(std::string_view body) {
  auto [upload_url, asset_url] = text_members(body, kPresignKeys);
  if (!upload_url || !asset_url) return std::nullopt;
  return UploadTarget{std::move(*upload_url), std::move(*asset_url)};
}

// A body {"url":null,"readUrl":"b"} yields "b", since a member that is not text counts as absent.
std::optional<std::string> read_recorded_url(std::string_view body) {
  auto [url, read_url] = text_members(body, kRecordKeys);
  return url ? std::move(url) : std::move(read_url);
}

ApiResponse upload_error_response(std::string_view message) {
  return ApiResponse{502, core::write_json(Json{{"error", message}}), {}};
}

std::expected<ApiResponse, ApiCallFailure> post_api_json(
    const http::Client& client, const backend::ApiOriginsRecord& origins, std::string_view url,
    std::string_view bearer, const Json& body, std::stop_token stop,
    std::optional<std::chrono::milliseconds> timeout) {
  auto request = backend::client_headers(origins, "POST", url, bearer);
  if (!request) return std::unexpected(ApiCallFailure{std::move(request.error())});
  request->body = core::write_json(body);
  request->set_header("Content-Type", "application/json");
  request->timeout = timeout;

  // Taken before the client takes its own, so the client's deadline never passes before this one.
  const std::optional<core::Deadline> deadline =
      timeout ? std::optional(core::deadline_after(*timeout)) : std::nullopt;
  // Time-outs other than the deadline (the client's connect time-out) are plain failures.
  const auto past_deadline = [&] { return deadline && core::Clock::now() >= *deadline; };
  auto response = client.send(std::move(*request), std::move(stop));
  if (!response) {
    const http::Error& error = response.error();
    // Both conditions are needed. With a timeout of 120 s, a connect time-out after 10 s has the
    // timeout kind but lies before the deadline, so it keeps the client's text. Without a timeout
    // there is no deadline and this is always false.
    return std::unexpected(ApiCallFailure{
        error.describe(), error.kind == http::ErrorKind::timeout && past_deadline()});
  }
  auto answer = backend::read_api_response(*response);
  // Reading the body can time out too. This can only clear the mark, never set it, so the rule is
  // the same as for the send above.
  if (!answer) answer.error().timed_out = answer.error().timed_out && past_deadline();
  return answer;
}

UploadOutcome start_media_upload(UploadRequest request) {
  auto origins = backend::snapshot_api_origins(request.origins);
  if (!origins) return std::unexpected(std::move(origins.error()));
  auto media = backend::media_host_allow_list(request.origins);
  if (!media) return std::unexpected(std::move(media.error()));
  const UploadContext context{backend::main_http_client(), object_store_http_client(),
                              std::move(*origins), std::move(*media)};
  // The context is a local passed by reference; that works because the call returns only when the
  // upload has ended.
  return run_media_upload(std::move(request), context);
}

std::expected<void, std::string> require_credential(std::string_view credential) {
  // Trimming serves the test alone; the credential is later sent as it was given.
  if (core::trim_white_space(credential).empty()) {
    return std::unexpected(std::string(kNoCredential));
  }
  return {};
}

const backend::http::Client& object_store_http_client() {
  // Never destroyed: at exit an upload may still run on some worker thread.
  static core::NeverDestroyed<backend::http::Client> client([] {
    backend::http::ClientOptions options = backend::policy_client_options();
    // A redirect would carry the bytes to an address that never went through check_url_policy.
    options.redirects = {};
    return options;
  }());
  return client.get();
}

UploadOutcome run_media_upload(UploadRequest request, const UploadContext& context) {
  UploadState& uploads = request.uploads;
  // Registration comes before the wait for a slot, so a cancel can find and stop an upload that is
  // still queued.
  auto registered = register_upload(uploads.registry, request.upload_id);
  if (!registered) return std::unexpected(std::move(registered.error()));
  // Dropped in reverse order at the end: the reporter, the permit, then the registration.
  const std::shared_ptr<core::CancelFlag> flag = registered->flag;
  // Moving leaves the registration inside `registered` without a registry, so its destructor does
  // nothing and the id is freed just once.
  const UploadRegistration registration = std::move(registered->registration);
  // Declared empty ahead of the reporter to fix the order of destruction, and filled once a slot
  // is granted.
  std::optional<core::FifoSemaphore::Permit> permit;
  // Uses the registered id, which exists for anonymous uploads too; the flag beside it says
  // whether the page knows that id.
  auto reporter =
      std::make_shared<ChannelReporter>(registered->upload_id, uploads.registry, request.on_event,
                                        request.upload_id.has_value(), context.bearer_wait);

  auto slot = acquire_upload_slot(*uploads.upload_slots, *flag);
  if (!slot) return std::unexpected(std::move(slot.error()));
  permit.emplace(std::move(*slot));
  UploadOutcome outcome = transfer_and_record(request, context, reporter, *flag);
  reporter.reset();
  return outcome;
}

UploadFile opened_upload_file(files::UploadFile opened) {
  files::UploadFileInfo& info = opened.info;
  // The size found when the file was examined becomes the one announced in the presign,
  // Content-Length and record data.
  return UploadFile{std::move(info.file_name), std::move(info.content_type),
                    PathSource{std::move(info.path),
                               std::make_shared<const core::UniqueFd>(std::move(opened.fd))},
                    info.size};
}

std::expected<std::optional<UploadFile>, std::string> pick_upload_file(ipc::App& app,
                                                                       std::uint64_t limit) {
  const auto picked = app.dialogs().pick_file();
  if (!picked) return std::nullopt;
  // An empty path is an error, unlike a cancelled dialog, which is a success holding no file.
  if (picked->empty()) return std::unexpected(std::string("Could not open that file"));
  auto opened = files::describe_upload_file(*picked, limit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return opened_upload_file(std::move(*opened));
}

std::expected<std::optional<backend::ApiResponse>, std::string> pick_and_start_upload(
    ipc::App& app, std::uint64_t limit, UploadRequest request) {
  if (auto credential = require_credential(request.credential); !credential) {
    return std::unexpected(std::move(credential.error()));
  }
  auto file = pick_upload_file(app, limit);
  if (!file) return std::unexpected(std::move(file.error()));
  // The outer layer was tested above for failure; this tests the inner one, empty when the user
  // cancelled, and ends without starting an upload.
  if (!*file) return std::nullopt;
  request.file = std::move(**file);
  return start_media_upload(std::move(request));
}

}  // namespace velmo::upload
