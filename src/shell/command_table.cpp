#include "shell/command_table.h"

#include <algorithm>
#include <array>

#include "backend/api_origins.h"
#include "backend/commands.h"
#include "files/commands.h"
#include "files/native_paths.h"
#include "native_media/commands.h"
#include "native_media/images/image_proxy.h"
#include "native_media/media_settings.h"
#include "render/commands.h"
#include "render/export_options.h"
#include "render/render_jobs.h"
#include "shell/commands.h"
#include "upload/commands.h"
#include "upload/upload_state.h"

namespace velmo::shell {

namespace {

using backend::ApiOrigins;
using files::NativePaths;
using ipc::CommandSpec;
using ipc::ErrorForm;
using ipc::Runs;
using render::RenderJobs;
using upload::UploadState;
namespace a = ipc::arg;

constexpr std::span<const ipc::ArgSpec> none() {
  return {};
}

// Backend access (backend/).
constexpr ipc::ArgSpec kOriginsUrl[] = {a::state<ApiOrigins>("origins"), a::text("url")};

// Native media engine (native_media/).
constexpr ipc::ArgSpec kNativeMediaRequest[] = {a::state<ApiOrigins>("origins"), a::text("url"),
                                                a::boolean("proxy")};
constexpr ipc::ArgSpec kNativeMediaImage[] = {
    a::state<ApiOrigins>("origins"), a::text("url"),
    a::optional_record("maxEdge", "u32", &native_media::read_max_edge_argument)};
constexpr ipc::ArgSpec kKey[] = {a::text("key")};
constexpr ipc::ArgSpec kOptionalUrl[] = {a::optional_text("url")};
constexpr ipc::ArgSpec kSettings[] = {
    a::record("settings", "Settings", &native_media::read_settings_argument)};

// Export rendering (render/).
constexpr ipc::ArgSpec kRenderStart[] = {
    a::state<RenderJobs>("jobs"),
    a::state<ApiOrigins>("origins"),
    a::json_value("snapshot"),
    a::text("encoder"),
    a::optional_record("options", "ExportOptions", &render::read_export_options_argument),
    a::text("fileName"),
    a::text("apiBase"),
    a::text("apiKey")};
constexpr ipc::ArgSpec kJobId[] = {a::state<RenderJobs>("jobs"), a::text("id")};
constexpr ipc::ArgSpec kRenderProvideBearer[] = {a::state<RenderJobs>("jobs"), a::text("id"),
                                                 a::text("bearer")};
constexpr ipc::ArgSpec kRenderOutputAction[] = {
    a::state<RenderJobs>("jobs"), a::text("id"),
    a::record("action", "OutputAction", &render::read_output_action_argument)};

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

    {"native_media_request", kNativeMediaRequest, task, 4, record,
     &native_media::native_media_request},
    {"native_media_image", kNativeMediaImage, task, 4, record, &native_media::native_media_image},
    {"native_media_peaks", kKey, task, 4, record, &native_media::native_media_peaks},
    {"native_media_clear", none(), task, 4, record, &native_media::native_media_clear},
    {"native_media_cancel", kOptionalUrl, now, 4, record, &native_media::native_media_cancel},
    {"native_media_overview", none(), now, 4, record, &native_media::native_media_overview},
    {"native_media_settings_set", kSettings, now, 4, record,
     &native_media::native_media_settings_set},
    {"media_cache_get", kOriginsUrl, task, 4, coded, &native_media::media_cache_get},

    {"render_capabilities", none(), task, 5, no_failure, &render::render_capabilities},
    {"render_start", kRenderStart, task, 5, text, &render::render_start},
    {"render_status", kJobId, now, 5, text, &render::render_status},
    {"render_cancel", kJobId, now, 5, text, &render::render_cancel},
    {"render_provide_bearer", kRenderProvideBearer, now, 5, no_failure,
     &render::render_provide_bearer},
    {"render_output_action", kRenderOutputAction, now, 5, text, &render::render_output_action},
    {"render_runtime_status", none(), now, 5, no_failure, &render::render_runtime_status},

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
    join(shell::COMMANDS, backend::COMMANDS, files::COMMANDS, kRows);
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
