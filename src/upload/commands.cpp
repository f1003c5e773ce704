/*
 * Connects the page's upload commands to the code that carries them out. A table at the end pairs
 * each command name with its argument list, the way it runs, its error form and its handler.
 * Handlers read their arguments by key, most of them through CommonArgs, and turn the result into
 * an ipc outcome with answer or answer_picked. The plain and "_stream" commands share one
 * implementation and differ in whether a channel is passed along. Cancelling and handing over a
 * new bearer reach an upload by its id, through the registry in UploadState.
 */
#include "upload/commands.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "backend/api_request.h"
#include "files/local_media.h"
#include "files/native_paths.h"
#include "upload/direct_upload.h"
#include "upload/upload_bytes.h"
#include "upload/upload_flow.h"

namespace velmo::upload {

namespace {

using backend::ApiOrigins;
using core::Json;
using files::NativePaths;

namespace key {
// Handlers and argument lists use the same constants, so the name that is declared and the name
// that is read cannot drift apart. A key that a handler reads also stands in its command's list;
// keep it so when adding one.
constexpr ipc::Key origins{"origins"};
constexpr ipc::Key files{"files"};
constexpr ipc::Key uploads{"uploads"};
constexpr ipc::Key url{"url"};
constexpr ipc::Key api_base{"apiBase"};
constexpr ipc::Key bearer{"bearer"};
constexpr ipc::Key api_key{"apiKey"};
constexpr ipc::Key backend{"backend"};
constexpr ipc::Key path{"path"};
constexpr ipc::Key max_bytes{"maxBytes"};
constexpr ipc::Key upload_id{"uploadId"};
constexpr ipc::Key on_event{"onEvent"};
}  // namespace key

constexpr std::uint64_t kUploadLimit = 536870912;  // 512 MiB

// maxBytes can only lower the fixed limit.
std::uint64_t upload_size_limit(std::optional<std::uint64_t> max_bytes) {
  // Without maxBytes the limit is 536870912; 1000 gives 1000, 600000000 gives 536870912 again, and
  // 0 stays 0.
  return std::min(max_bytes.value_or(kUploadLimit), kUploadLimit);
}

// Looks only at whether there is a response, not at its HTTP status; the response is passed to the
// page as JSON.
ipc::Outcome answer(UploadOutcome outcome) {
  if (!outcome) return ipc::fail(std::move(outcome.error()));
  return ipc::ok(backend::api_response_to_json(*outcome));
}

// Both arguments are optional, and choose_token settles which one is used.
std::string credential_of(const ipc::Args& args) {
  return backend::choose_token(args.optional_text(key::bearer), args.optional_text(key::api_key));
}

// The arguments shared by the commands that upload a path or a picked file. `origins` and
// `uploads` refer to state owned elsewhere, so this must not outlive them. `on_event` is null for
// the commands that do not stream.
struct CommonArgs {
  ApiOrigins& origins;
  UploadState& uploads;
  std::string api_base;
  std::string credential;
  std::uint64_t limit;
  std::optional<std::string> upload_id;
  std::shared_ptr<host::Channel> on_event;
};

// `streaming` has to match the command's argument list: only the "_stream" lists declare the
// channel, so it is not read for the others.
CommonArgs common_args(const ipc::Args& args, bool streaming) {
  return CommonArgs{args.state<ApiOrigins>(key::origins),
                    args.state<UploadState>(key::uploads),
                    args.text(key::api_base),
                    credential_of(args),
                    upload_size_limit(args.optional_unsigned_integer(key::max_bytes)),
                    args.optional_text(key::upload_id),
                    streaming ? args.channel(key::on_event) : nullptr};
}

// Takes over `common` and moves its strings and channel into the request. The size limit is not
// carried along, so callers have to apply it where the file is checked or picked.
UploadRequest request_of(CommonArgs common, UploadFile file) {
  return UploadRequest{std::move(file),
                       std::move(common.upload_id),
                       common.origins,
                       common.uploads,
                       std::move(common.api_base),
                       std::move(common.credential),
                       std::move(common.on_event)};
}

// Three results are possible: an error, no response because no file was picked, which the page
// sees as null, and a response. The first star opens the expected, the second the optional.
ipc::Outcome answer_picked(
    std::expected<std::optional<backend::ApiResponse>, std::string> outcome) {
  if (!outcome) return ipc::fail(std::move(outcome.error()));
  if (!*outcome) return ipc::ok(nullptr);
  return ipc::ok(backend::api_response_to_json(**outcome));
}

// The path comes from the page, so it has to pass authorize_upload_path, with the size limit,
// before anything is sent. The upload is then given what that check returned, not the path text.
ipc::Outcome upload_chosen_path(ipc::Call& call, bool streaming) {
  const ipc::Args& args = call.args();
  CommonArgs common = common_args(args, streaming);
  // A path holding NUL names no file that was chosen; the check says so.
  auto authorized =
      files::authorize_upload_path(args.state<NativePaths>(key::files),
                                   std::filesystem::path(args.text(key::path)), common.limit);
  if (!authorized) return ipc::fail(std::move(authorized.error()));
  return answer(start_media_upload(
      request_of(std::move(common), opened_upload_file(std::move(*authorized)))));
}

// The request starts with an empty file, because the user has not picked one yet.
ipc::Outcome pick_and_upload(ipc::Call& call, bool streaming) {
  CommonArgs common = common_args(call.args(), streaming);
  // Read out before `common` is moved into the request within the same call that needs the limit.
  const std::uint64_t limit = common.limit;
  return answer_picked(pick_and_start_upload(call.app(), limit, request_of(std::move(common), {})));
}

// Posts a picked file as a form to the URL the page names. It takes no upload id and no
// UploadState, so upload_cancel and upload_provide_bearer have nothing to address it by.
ipc::Outcome upload_file(ipc::Call& call) {
  const ipc::Args& args = call.args();
  // Everything that makes the call fail anyway is decided before the user sees a dialog.
  auto request = direct_upload_request(args.state<ApiOrigins>(key::origins), args.text(key::url),
                                       credential_of(args));
  if (!request) return ipc::fail(std::move(request.error()));
  auto file = pick_upload_file(call.app(),
                               upload_size_limit(args.optional_unsigned_integer(key::max_bytes)));
  if (!file) return ipc::fail(std::move(file.error()));
  // Picking no file is not an error: the page gets null, as from answer_picked.
  if (!*file) return ipc::ok(nullptr);
  return answer(post_form_file(std::move(*request), **file));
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
// The content arrives as the call's raw payload instead of a path or a dialog, so no path check or
// size limit is applied in this handler; the payload goes to upload_raw_bytes whole.
ipc::Outcome upload_bytes(ipc::Call& call) {
  const ipc::Args& args = call.args();
  return answer(upload_raw_bytes(call.payload(), args.state<ApiOrigins>(key::origins),
                                 args.state<UploadState>(key::uploads)));
}
// The handler has no failure branch of its own: whatever cancel_upload returns becomes the
// answer's value. That fits the error form `none` in its row.
ipc::Outcome upload_cancel(ipc::Call& call) {
  auto& uploads = call.args().state<UploadState>(key::uploads);
  return ipc::ok(Json(cancel_upload(*uploads.registry, call.args().text(key::upload_id))));
}
// Passes a bearer to the upload with this id while it is under way; as with cancelling, the result
// is returned as a value, not as an error.
ipc::Outcome upload_provide_bearer(ipc::Call& call) {
  const ipc::Args& args = call.args();
  auto& uploads = args.state<UploadState>(key::uploads);
  return ipc::ok(
      Json(provide_bearer(*uploads.registry, args.text(key::upload_id), args.text(key::bearer))));
}

namespace a = ipc::arg;

// Has neither UploadState nor apiBase, because this command sends to a full URL and is not
// registered.
constexpr ipc::ArgSpec kUploadFile[] = {
    a::state<ApiOrigins>(key::origins), a::text(key::url), a::optional_text(key::bearer),
    a::optional_text(key::api_key), a::optional_unsigned_integer(key::max_bytes)};
// "backend" is checked as a flag, but no upload reads it.
constexpr ipc::ArgSpec kUploadPath[] = {a::state<ApiOrigins>(key::origins),
                                        a::state<NativePaths>(key::files),
                                        a::state<UploadState>(key::uploads),
                                        a::text(key::api_base),
                                        a::optional_text(key::bearer),
                                        a::optional_text(key::api_key),
                                        a::optional_boolean(key::backend),
                                        a::text(key::path),
                                        a::optional_unsigned_integer(key::max_bytes),
                                        a::optional_text(key::upload_id)};
// Unlike the plain list, this one has no "backend" flag, and it adds the channel.
constexpr ipc::ArgSpec kUploadPathStream[] = {a::state<ApiOrigins>(key::origins),
                                              a::state<NativePaths>(key::files),
                                              a::state<UploadState>(key::uploads),
                                              a::text(key::api_base),
                                              a::optional_text(key::bearer),
                                              a::optional_text(key::api_key),
                                              a::text(key::path),
                                              a::optional_unsigned_integer(key::max_bytes),
                                              a::optional_text(key::upload_id),
                                              a::channel(key::on_event)};
// Names no path and no NativePaths state: the file comes from the dialog.
constexpr ipc::ArgSpec kUploadMediaFile[] = {a::state<ApiOrigins>(key::origins),
                                             a::state<UploadState>(key::uploads),
                                             a::text(key::api_base),
                                             a::optional_text(key::bearer),
                                             a::optional_text(key::api_key),
                                             a::optional_boolean(key::backend),
                                             a::optional_unsigned_integer(key::max_bytes),
                                             a::optional_text(key::upload_id)};
constexpr ipc::ArgSpec kUploadMediaFileStream[] = {a::state<ApiOrigins>(key::origins),
                                                   a::state<UploadState>(key::uploads),
                                                   a::text(key::api_base),
                                                   a::optional_text(key::bearer),
                                                   a::optional_text(key::api_key),
                                                   a::optional_unsigned_integer(key::max_bytes),
                                                   a::optional_text(key::upload_id),
                                                   a::channel(key::on_event)};
// The raw body is declared together with the header named by kUploadMetaHeader; no key holds the
// content.
constexpr ipc::ArgSpec kUploadBytes[] = {a::state<ApiOrigins>(key::origins),
                                         a::state<UploadState>(key::uploads),
                                         a::raw_body(kUploadMetaHeader)};
constexpr ipc::ArgSpec kUploadCancel[] = {a::state<UploadState>(key::uploads),
                                          a::text(key::upload_id)};
constexpr ipc::ArgSpec kUploadProvideBearer[] = {a::state<UploadState>(key::uploads),
                                                 a::text(key::upload_id), a::text(key::bearer)};

// The short words of the runs and error forms stay inside the rows.
consteval auto upload_rows() {
  using enum ipc::Runs;
  using enum ipc::ErrorForm;
  // The uploads run as tasks, while the two commands that act on an upload in progress run at
  // once, so they can reach it before it ends. The array's length is deduced, so a new row needs
  // no count changed.
  return std::to_array<ipc::CommandSpec>({
      // name, arguments, runs, error form, body
      {"upload_file", kUploadFile, task, text, &upload_file},
      {"upload_path", kUploadPath, task, coded_text, &upload_path},
      {"upload_path_stream", kUploadPathStream, task, coded_text, &upload_path_stream},
      {"upload_media_file", kUploadMediaFile, task, coded_text, &upload_media_file},
      {"upload_media_file_stream", kUploadMediaFileStream, task, coded_text,
       &upload_media_file_stream},
      {"upload_bytes", kUploadBytes, task, coded_text, &upload_bytes},
      {"upload_cancel", kUploadCancel, at_once, none, &upload_cancel},
      {"upload_provide_bearer", kUploadProvideBearer, at_once, none, &upload_provide_bearer},
  });
}

// The span below only points at its rows, so they need a named object that lives as long as the
// program.
constexpr auto kRows = upload_rows();

}  // namespace

// constinit makes the compiler refuse anything but constant initialisation, so the table is ready
// before dynamic initialisers in other sources run.
constinit const std::span<const ipc::CommandSpec> COMMANDS = kRows;

}  // namespace velmo::upload
