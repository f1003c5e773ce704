#include "upload/commands.h"

#include <algorithm>
#include <filesystem>

#include "backend/api_client.h"
#include "backend/api_request.h"
#include "core/text.h"
#include "files/local_media.h"
#include "files/native_paths.h"
#include "upload/direct_upload.h"
#include "upload/upload_bytes.h"
#include "upload/upload_flow.h"

namespace velmo::upload {

namespace {

using backend::ApiOrigins;
using core::Json;

ipc::Outcome answer(UploadOutcome outcome) {
  if (!outcome) return ipc::fail(std::move(outcome.error()));
  return ipc::ok(backend::api_response_to_json(*outcome));
}

struct CommonArgs {
  ApiOrigins& origins;
  UploadState& uploads;
  std::string api_base;
  std::string credential;
  std::uint64_t limit;
  std::optional<std::string> upload_id;
  std::shared_ptr<host::Channel> on_event;
};

CommonArgs common_args(const ipc::Args& args, bool streaming) {
  return CommonArgs{
      args.state<ApiOrigins>("origins"),
      args.state<UploadState>("uploads"),
      args.text("apiBase"),
      backend::choose_token(args.optional_text("bearer"), args.optional_text("apiKey")),
      upload_size_limit(args.optional_unsigned_integer("maxBytes")),
      args.optional_text("uploadId"),
      streaming ? args.channel("onEvent") : nullptr};
}

ipc::Outcome run(CommonArgs common, UploadFile file) {
  return answer(start_media_upload(UploadRequest{
      std::move(file), std::move(common.upload_id), common.origins, common.uploads,
      std::move(common.api_base), std::move(common.credential), std::move(common.on_event)}));
}

// The transfer reads the descriptor the file was examined through, never the path again: a link or
// a FIFO put in its place meanwhile is not what gets sent.
UploadFile opened_upload_file(files::UploadFile opened) {
  files::UploadFileInfo& info = opened.info;
  return UploadFile{std::move(info.file_name), std::move(info.content_type),
                    PathSource{std::move(info.path),
                               std::make_shared<const core::UniqueFd>(std::move(opened.fd))},
                    info.size};
}

ipc::Outcome upload_chosen_path(ipc::Call& call, bool streaming) {
  const ipc::Args& args = call.args();
  CommonArgs common = common_args(args, streaming);
  // A path holding NUL names no file that was chosen; the check says so.
  auto authorized =
      files::authorize_upload_path(args.state<files::NativePaths>("files"),
                                   std::filesystem::path(args.text("path")), common.limit);
  if (!authorized) return ipc::fail(std::move(authorized.error()));
  return run(std::move(common), opened_upload_file(std::move(*authorized)));
}

// The credential is tested before the dialog: the user sees no dialog for a call that must fail.
ipc::Outcome pick_and_upload(ipc::Call& call, bool streaming) {
  CommonArgs common = common_args(call.args(), streaming);
  if (core::trim_white_space(common.credential).empty()) {
    return ipc::fail(std::string(kNoCredential));
  }
  const auto picked = call.app().dialogs().pick_file();
  if (!picked) return ipc::ok(nullptr);
  if (picked->empty()) return ipc::fail(std::string("Could not open that file"));
  auto opened = files::describe_upload_file(*picked, common.limit);
  if (!opened) return ipc::fail(std::move(opened.error()));
  return run(std::move(common), opened_upload_file(std::move(*opened)));
}

}  // namespace

std::uint64_t upload_size_limit(std::optional<std::uint64_t> max_bytes) {
  return std::min(max_bytes.value_or(kUploadLimit), kUploadLimit);
}

ipc::Outcome upload_file(ipc::Call& call) {
  const ipc::Args& args = call.args();
  const std::string credential =
      backend::choose_token(args.optional_text("bearer"), args.optional_text("apiKey"));
  auto origins = backend::snapshot_api_origins(args.state<ApiOrigins>("origins"));
  if (!origins) return ipc::fail(std::move(origins.error()));
  // Everything that makes the call fail anyway is decided before the user sees a dialog.
  if (core::trim_white_space(credential).empty()) return ipc::fail(std::string(kNoCredential));
  auto request = backend::client_headers(*origins, "POST", args.text("url"), credential);
  if (!request) return ipc::fail(std::move(request.error()));

  const auto picked = call.app().dialogs().pick_file();
  if (!picked) return ipc::ok(nullptr);
  if (picked->empty()) return ipc::fail(std::string("Could not open that file"));
  auto opened = files::describe_upload_file(
      *picked, upload_size_limit(args.optional_unsigned_integer("maxBytes")));
  if (!opened) return ipc::fail(std::move(opened.error()));
  const UploadFile file = opened_upload_file(std::move(*opened));
  auto content = ProgressBody::open(std::make_shared<SilentReporter>(), file);
  if (!content) return ipc::fail(std::move(content.error()));

  const std::string boundary = multipart_boundary();
  request->body =
      multipart_file_body(boundary, file.file_name, file.content_type, std::move(*content));
  request->set_header("Content-Type", "multipart/form-data; boundary=" + boundary);
  auto response = backend::main_http_client().send(std::move(*request));
  if (!response) return ipc::fail(response.error().describe());
  auto answer = backend::read_api_response(*response);
  if (!answer) return ipc::fail(std::move(answer.error().text));
  return ipc::ok(backend::api_response_to_json(*answer));
}
ipc::Outcome upload_path(ipc::Call& call) {
  return upload_chosen_path(call, false);
}
ipc::Outcome upload_path_stream(ipc::Call& call) {
  return upload_chosen_path(call, true);
}
ipc::Outcome upload_media_file(ipc::Call& call) {
  return pick_and_upload(call, false);
}
ipc::Outcome upload_media_file_stream(ipc::Call& call) {
  return pick_and_upload(call, true);
}
ipc::Outcome upload_bytes(ipc::Call& call) {
  auto body = upload_bytes_body(call.payload());
  if (!body) return ipc::fail(std::move(body.error()));
  UploadBytesMeta& meta = body->meta;
  const std::uint64_t limit = bytes_upload_limit(meta.max_bytes);
  const std::uint64_t size = body->bytes.bytes.size();
  if (size == 0 || size > limit) return ipc::fail(image_size_message(limit));
  // Neither the name nor the type is tested here; the transfer refuses a type that is not a
  // header value before anything is sent.
  UploadFile file{std::move(meta.file_name), std::move(meta.content_type), std::move(body->bytes),
                  size};
  return answer(start_media_upload(UploadRequest{
      std::move(file), std::move(meta.upload_id), call.args().state<ApiOrigins>("origins"),
      call.args().state<UploadState>("uploads"), std::move(meta.api_base),
      backend::choose_token(meta.bearer, meta.api_key), nullptr}));
}
ipc::Outcome upload_cancel(ipc::Call& call) {
  auto& uploads = call.args().state<UploadState>("uploads");
  return ipc::ok(Json(cancel_upload(*uploads.registry, call.args().text("uploadId"))));
}
ipc::Outcome upload_provide_bearer(ipc::Call& call) {
  auto& uploads = call.args().state<UploadState>("uploads");
  return ipc::ok(Json(
      provide_bearer(*uploads.registry, call.args().text("uploadId"), call.args().text("bearer"))));
}

}  // namespace velmo::upload
