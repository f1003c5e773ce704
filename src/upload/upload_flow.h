#pragma once
// One flow for every upload: register, take a slot, presign, transfer the bytes to the
// pre-signed URL, record, and answer the backend's URL for the new asset.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "backend/api_origins.h"
#include "backend/api_request.h"
#include "backend/http/http.h"
#include "backend/url_policy.h"
#include "core/json.h"
#include "files/local_media.h"
#include "ipc/app.h"
#include "upload/upload_events.h"
#include "upload/upload_request.h"

namespace velmo::upload {

inline constexpr std::string_view kPresignPath = "/v1/assets/uploads/presign";
inline constexpr std::string_view kRecordPath = "/v1/assets/uploads/record";
inline constexpr std::string_view kNoCredential = "No credential configured";
inline constexpr std::string_view kUploadFailed = "Could not upload the file";
// A stalled backend must not hold an upload slot for ever: each API call of the flow ends by then.
inline constexpr std::chrono::seconds kApiCallDeadline{120};

using UploadOutcome = std::expected<backend::ApiResponse, std::string>;

// A credential blank after trimming white space fails with "No credential configured".
std::expected<void, std::string> require_credential(std::string_view credential);

// The presign answer's addresses, its "uploadUrl" and "assetUrl" when both are JSON texts. A body
// that is not JSON, or that gives one of the two twice, counts as null and has none.
struct UploadTarget {
  std::string upload_url;
  std::string asset_url;
  bool operator==(const UploadTarget&) const = default;
};
std::optional<UploadTarget> read_upload_target(std::string_view body);

// The record answer's address of the new asset: its "url", else its "readUrl", whichever is a JSON
// text first; read as the presign answer is.
std::optional<std::string> read_recorded_url(std::string_view body);

// Status 502, no headers, body {"error": message}.
backend::ApiResponse upload_error_response(std::string_view message);

using ApiCallFailure = backend::ApiAnswerFailure;

// A JSON POST to an allowed API URL with the client headers and "Authorization: Bearer <bearer>".
// With a `timeout` the whole exchange ends by then, and only that failure counts as timed out.
std::expected<backend::ApiResponse, ApiCallFailure> post_api_json(
    const backend::http::Client& client, const backend::ApiOriginsRecord& origins,
    std::string_view url, std::string_view bearer, const core::Json& body,
    std::stop_token stop = {}, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// What the flow runs on besides the request: clients and the snapshots taken at its start.
struct UploadContext {
  const backend::http::Client& api_client;
  const backend::http::Client& object_store_client;
  backend::ApiOriginsRecord origins;
  backend::HostAllowList media_hosts;
  std::chrono::milliseconds bearer_wait = kFreshBearerWait;
  std::chrono::milliseconds api_deadline = kApiCallDeadline;  // presign and record
  // The PUT's: the store's answer once the body is sent, and the longest pause while sending.
  std::chrono::milliseconds transfer_head_timeout = backend::ApiAnswerLimits{}.head_timeout;
  std::chrono::milliseconds transfer_idle_timeout = backend::ApiAnswerLimits{}.idle_timeout;
};

// The client of the PUT to a pre-signed URL: the URL policy's settings, never a redirect.
const backend::http::Client& object_store_http_client();

// Snapshots the API configuration and runs the flow; later changes do not affect the upload.
UploadOutcome start_media_upload(UploadRequest request);

UploadOutcome run_media_upload(UploadRequest request, const UploadContext& context);

// The transfer reads the descriptor the file was examined through, never the path again: a link or
// a FIFO put in its place meanwhile is not what gets sent.
UploadFile opened_upload_file(files::UploadFile opened);

// The file the user picks, described within the limit; nothing when the dialog was cancelled.
std::expected<std::optional<UploadFile>, std::string> pick_upload_file(ipc::App& app,
                                                                       std::uint64_t limit);

// The credential is tested before the dialog: the user sees no dialog for a call that must fail.
// The picked file takes the place of the request's; nothing when the dialog was cancelled.
std::expected<std::optional<backend::ApiResponse>, std::string> pick_and_start_upload(
    ipc::App& app, std::uint64_t limit, UploadRequest request);

}  // namespace velmo::upload
