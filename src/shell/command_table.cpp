#include "shell/command_table.h"

#include <algorithm>
#include <array>

#include "backend/api_origins.h"
#include "backend/commands.h"
#include "backend/streams.h"
#include "files/commands.h"
#include "files/native_paths.h"
#include "files/watch.h"
#include "native_media/commands.h"
#include "render/commands.h"
#include "shell/invoke_handler.h"
#include "shell/window_commands.h"
#include "upload/commands.h"
#include "upload/upload_state.h"

namespace velmo::shell {

namespace {

using backend::ApiOrigins;
using backend::StreamCancels;
using files::NativePaths;
using files::WatchState;
using ipc::CommandSpec;
using ipc::ErrorForm;
using ipc::Runs;
using upload::UploadState;
namespace a = ipc::arg;

constexpr std::span<const ipc::ArgSpec> none() {
  return {};
}

// The shell (shell/).
constexpr ipc::ArgSpec kNotify[] = {a::text("title"), a::text("body")};
constexpr ipc::ArgSpec kOpenExternal[] = {a::text("url")};

// Backend access (backend/).
constexpr ipc::ArgSpec kConfigureClientContext[] = {
    a::state<ApiOrigins>("state"),         a::optional_text("surface"),
    a::optional_text("platform"),          a::optional_text("version"),
    a::optional_text_list("capabilities"), a::optional_text("ui")};
constexpr ipc::ArgSpec kConfigureApiOrigins[] = {
    a::state<ApiOrigins>("state"), a::text_list("origins"), a::optional_text_list("mediaHosts")};
constexpr ipc::ArgSpec kApiRequest[] = {
    a::state<ApiOrigins>("origins"), a::text("method"),          a::text("url"),
    a::optional_text("bearer"),      a::optional_text("apiKey"), a::optional_json_value("body"),
    a::optional_map("headers")};
constexpr ipc::ArgSpec kApiStream[] = {a::state<StreamCancels>("state"),
                                       a::state<ApiOrigins>("origins"),
                                       a::text("url"),
                                       a::optional_text("bearer"),
                                       a::optional_text("apiKey"),
                                       a::json_value("body"),
                                       a::channel("onEvent"),
                                       a::optional_text("streamId")};
constexpr ipc::ArgSpec kApiEventStream[] = {
    a::state<StreamCancels>("streams"), a::state<ApiOrigins>("origins"),
    a::optional_text("method"),         a::text("url"),
    a::optional_text("bearer"),         a::optional_json_value("body"),
    a::optional_map("headers"),         a::channel("onEvent"),
    a::optional_text("streamId")};
constexpr ipc::ArgSpec kCancelApiStream[] = {a::state<StreamCancels>("state"), a::text("streamId")};
constexpr ipc::ArgSpec kOriginsUrl[] = {a::state<ApiOrigins>("origins"), a::text("url")};
constexpr ipc::ArgSpec kDownloadUrl[] = {a::state<ApiOrigins>("origins"), a::text("url"),
                                         a::text("fileName")};
constexpr ipc::ArgSpec kUrl[] = {a::text("url")};
constexpr ipc::ArgSpec kOrigin[] = {a::text("origin")};
constexpr ipc::ArgSpec kSessionRefreshWrite[] = {a::text("origin"), a::json_value("record")};
constexpr ipc::ArgSpec kStoreApiKey[] = {a::text("namespace"), a::optional_text("value")};
constexpr ipc::ArgSpec kReadApiKey[] = {a::text("namespace")};

// Local files and folders (files/).
constexpr ipc::ArgSpec kSaveExportFile[] = {a::raw_body("x-velmo-file-name")};
constexpr ipc::ArgSpec kSaveBytes[] = {a::raw_body("x-velmo-file-name")};
constexpr ipc::ArgSpec kSaveUrlToDir[] = {a::state<ApiOrigins>("origins"), a::text("url"),
                                          a::text("dir"), a::text("fileName")};
constexpr ipc::ArgSpec kReadLocalMedia[] = {a::state<NativePaths>("files"), a::text("path"),
                                            a::unsigned_integer("maxBytes")};
constexpr ipc::ArgSpec kPickLocalMedia[] = {a::optional_boolean("multiple")};
constexpr ipc::ArgSpec kOpenPath[] = {a::state<NativePaths>("files"), a::text("path"),
                                      a::optional_boolean("reveal")};
constexpr ipc::ArgSpec kRevealInFolder[] = {a::text("path")};
constexpr ipc::ArgSpec kSetWatchFolder[] = {a::state<WatchState>("state"),
                                            a::optional_text("path")};

// Media uploads (upload/).
constexpr ipc::ArgSpec kUploadFile[] = {a::state<ApiOrigins>("origins"), a::text("url"),
                                        a::optional_text("bearer"), a::optional_text("apiKey"),
                                        a::optional_unsigned_integer("maxBytes")};
constexpr ipc::ArgSpec kUploadPath[] = {a::state<ApiOrigins>("origins"),
                                        a::state<NativePaths>("files"),
                                        a::state<UploadState>("uploads"),
                                        a::text("apiBase"),
                                        a::optional_text("bearer"),
                                        a::optional_text("apiKey"),
                                        a::optional_boolean("backend"),
                                        a::text("path"),
                                        a::optional_unsigned_integer("maxBytes"),
                                        a::optional_text("uploadId")};
constexpr ipc::ArgSpec kUploadPathStream[] = {a::state<ApiOrigins>("origins"),
                                              a::state<NativePaths>("files"),
                                              a::state<UploadState>("uploads"),
                                              a::text("apiBase"),
                                              a::optional_text("bearer"),
                                              a::optional_text("apiKey"),
                                              a::text("path"),
                                              a::optional_unsigned_integer("maxBytes"),
                                              a::optional_text("uploadId"),
                                              a::channel("onEvent")};
constexpr ipc::ArgSpec kUploadMediaFile[] = {a::state<ApiOrigins>("origins"),
                                             a::state<UploadState>("uploads"),
                                             a::text("apiBase"),
                                             a::optional_text("bearer"),
                                             a::optional_text("apiKey"),
                                             a::optional_boolean("backend"),
                                             a::optional_unsigned_integer("maxBytes"),
                                             a::optional_text("uploadId")};
constexpr ipc::ArgSpec kUploadMediaFileStream[] = {a::state<ApiOrigins>("origins"),
                                                   a::state<UploadState>("uploads"),
                                                   a::text("apiBase"),
                                                   a::optional_text("bearer"),
                                                   a::optional_text("apiKey"),
                                                   a::optional_unsigned_integer("maxBytes"),
                                                   a::optional_text("uploadId"),
                                                   a::channel("onEvent")};
constexpr ipc::ArgSpec kUploadBytes[] = {a::state<ApiOrigins>("origins"),
                                         a::state<UploadState>("uploads"),
                                         a::raw_body("x-velmo-upload")};
constexpr ipc::ArgSpec kUploadCancel[] = {a::state<UploadState>("uploads"), a::text("uploadId")};
constexpr ipc::ArgSpec kUploadProvideBearer[] = {a::state<UploadState>("uploads"),
                                                 a::text("uploadId"), a::text("bearer")};

constexpr Runs now = Runs::at_once;
constexpr Runs task = Runs::task;
constexpr ErrorForm record = ErrorForm::record;
constexpr ErrorForm coded = ErrorForm::coded_text;
constexpr ErrorForm text = ErrorForm::text;
constexpr ErrorForm no_failure = ErrorForm::none;

constexpr auto kRows = std::to_array<CommandSpec>({
    // name, arguments, runs, owner, error form, body
    {"notify", kNotify, now, 1, no_failure, &notify},
    {"app_ready", none(), now, 1, no_failure, &app_ready},
    {"hide_main_window", none(), now, 1, no_failure, &hide_main_window},
    {"open_external", kOpenExternal, now, 1, text, &open_external},

    {"configure_client_context", kConfigureClientContext, task, 2, record,
     &backend::configure_client_context},
    {"configure_api_origins", kConfigureApiOrigins, task, 2, text, &backend::configure_api_origins},
    {"api_request", kApiRequest, task, 2, text, &backend::api_request},
    {"api_stream", kApiStream, task, 2, text, &backend::api_stream},
    {"api_event_stream", kApiEventStream, task, 2, record, &backend::api_event_stream},
    {"cancel_api_stream", kCancelApiStream, now, 2, no_failure, &cancel_api_stream},
    {"fetch_bytes", kOriginsUrl, task, 2, coded, &backend::fetch_bytes},
    {"download_url", kDownloadUrl, task, 2, coded, &files::download_url},
    {"fetch_skill_source", kUrl, task, 2, record, &backend::fetch_skill_source},
    {"session_refresh_clear", kOrigin, task, 2, record, &backend::session_refresh_clear},
    {"session_refresh_read", kOrigin, task, 2, record, &backend::session_refresh_read},
    {"session_refresh_write", kSessionRefreshWrite, task, 2, record,
     &backend::session_refresh_write},
    {"store_api_key", kStoreApiKey, task, 2, text, &backend::store_api_key},
    {"read_api_key", kReadApiKey, task, 2, text, &backend::read_api_key},
    {"device_label", none(), task, 2, no_failure, &backend::device_label},

    {"save_export_file", kSaveExportFile, task, 3, text, &files::save_export_file},
    {"save_bytes", kSaveBytes, task, 3, record, &files::save_bytes},
    {"save_url_to_dir", kSaveUrlToDir, task, 3, coded, &files::save_url_to_dir},
    {"read_local_media", kReadLocalMedia, task, 3, record, &files::read_local_media},
    {"pick_directory", none(), task, 3, text, &files::pick_directory},
    {"pick_local_media", kPickLocalMedia, task, 3, no_failure, &files::pick_local_media},
    {"open_path", kOpenPath, now, 3, record, &files::open_path},
    {"reveal_in_folder", kRevealInFolder, now, 3, text, &files::reveal_in_folder},
    {"set_watch_folder", kSetWatchFolder, task, 3, text, &files::set_watch_folder},
});

constexpr auto kUploadRows = std::to_array<CommandSpec>({
    {"upload_file", kUploadFile, task, 6, text, &upload::upload_file},
    {"upload_path", kUploadPath, task, 6, coded, &upload::upload_path},
    {"upload_path_stream", kUploadPathStream, task, 6, coded, &upload::upload_path_stream},
    {"upload_media_file", kUploadMediaFile, task, 6, coded, &upload::upload_media_file},
    {"upload_media_file_stream", kUploadMediaFileStream, task, 6, coded,
     &upload::upload_media_file_stream},
    {"upload_bytes", kUploadBytes, task, 6, coded, &upload::upload_bytes},
    {"upload_cancel", kUploadCancel, now, 6, no_failure, &upload::upload_cancel},
    {"upload_provide_bearer", kUploadProvideBearer, now, 6, no_failure,
     &upload::upload_provide_bearer},
});

// The folders' rows, one after the other; a row too many or too few does not compile.
template <std::size_t... N>
std::array<CommandSpec, (N + ...)> join(const std::array<CommandSpec, N>&... parts) {
  std::array<CommandSpec, (N + ...)> all{};
  auto out = all.begin();
  ((out = std::ranges::copy(parts, out).out), ...);
  return all;
}

}  // namespace

const std::array<CommandSpec, kCommandCount> COMMAND_TABLE =
    join(kRows, native_media::COMMANDS, render::COMMANDS, kUploadRows);
static_assert(kCommandCount == 51);

namespace {

constexpr std::size_t kMaxNameLength = 25;
constexpr std::size_t kMaxPerLength = 7;

// Table indices grouped by name length, built once.
struct LengthIndex {
  std::array<std::array<std::uint8_t, kMaxPerLength>, kMaxNameLength + 1> slots{};
  std::array<std::uint8_t, kMaxNameLength + 1> counts{};

  LengthIndex() {
    for (std::size_t i = 0; i < COMMAND_TABLE.size(); ++i) {
      const std::size_t n = COMMAND_TABLE[i].name.size();
      slots[n][counts[n]++] = static_cast<std::uint8_t>(i);
    }
  }
};

const LengthIndex& length_index() {
  static const LengthIndex index;
  return index;
}

}  // namespace

const CommandSpec* find_command(std::string_view name) {
  if (name.size() > kMaxNameLength) return nullptr;
  const LengthIndex& index = length_index();
  const std::size_t n = name.size();
  for (std::size_t i = 0; i < index.counts[n]; ++i) {
    const CommandSpec& spec = COMMAND_TABLE[index.slots[n][i]];
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace velmo::shell
