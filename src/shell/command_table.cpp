#include "shell/command_table.h"

#include <algorithm>
#include <array>

#include "backend/api_origins.h"
#include "backend/commands.h"
#include "files/commands.h"
#include "files/native_paths.h"
#include "native_media/commands.h"
#include "render/commands.h"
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
using upload::UploadState;
namespace a = ipc::arg;

constexpr std::span<const ipc::ArgSpec> none() {
  return {};
}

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
    join(shell::COMMANDS, backend::COMMANDS, files::COMMANDS, native_media::COMMANDS,
         render::COMMANDS, kRows);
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
