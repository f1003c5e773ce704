/*
 * Binds the page's file and folder commands to the functions that do the work. A handler takes its
 * arguments from the call by key, hands them to a helper and turns the result into an outcome:
 * path text, a buffer, null or an error. The argument arrays declare what the handlers read, and
 * the rows join name, arguments, run mode, error form and handler into one compile-time table,
 * exported as COMMANDS. Spec and handler must agree on key and type.
 */
#include "files/commands.h"

#include <array>
#include <filesystem>
#include <vector>

#include "backend/api_origins.h"
#include "core/text.h"
#include "files/auto_save.h"
#include "files/download.h"
#include "files/file_names.h"
#include "files/local_media.h"
#include "files/native_paths.h"
#include "files/open_paths.h"
#include "files/page_saves.h"
#include "files/path_text.h"
#include "files/watch.h"

namespace velmo::files {

namespace {

using backend::ApiOrigins;
using core::Json;
namespace a = ipc::arg;

namespace key {
// Both the argument arrays and the handlers use these constants, so a spelling cannot differ
// between the two. The text is the one the page sends, hence "fileName" in camel case.
constexpr ipc::Key origins{"origins"};
constexpr ipc::Key url{"url"};
constexpr ipc::Key dir{"dir"};
constexpr ipc::Key file_name{"fileName"};
constexpr ipc::Key files{"files"};
constexpr ipc::Key path{"path"};
constexpr ipc::Key max_bytes{"maxBytes"};
constexpr ipc::Key multiple{"multiple"};
constexpr ipc::Key reveal{"reveal"};
constexpr ipc::Key state{"state"};
}  // namespace key

// A path the dialog gave, as the page receives it.
Json path_answer(const std::filesystem::path& path) {
  // A native path need not be valid UTF-8 but the answer must be, so a name with invalid bytes
  // does not come back byte for byte.
  return core::utf8_lossy(path.native());
}

// A saved path, or null when the user cancelled the dialog.
template <class E>
ipc::Outcome saved_answer(std::expected<std::optional<std::filesystem::path>, E> saved) {
  // Two layers: the outer one holds a failure, the inner one a cancelled dialog. The failure is
  // tested first because reading the inner value of a failed result is undefined.
  if (!saved) return ipc::fail(std::move(saved.error()));
  if (!*saved) return ipc::ok(nullptr);
  return ipc::ok(path_answer(**saved));
}

ipc::Outcome save_export_file(ipc::Call& call) {
  return saved_answer(save_export(call.app(), call.payload()));
}

ipc::Outcome save_bytes(ipc::Call& call) {
  return saved_answer(save_raw_bytes(call.app(), call.raw_body()));
}

ipc::Outcome save_url_to_dir(ipc::Call& call) {
  const ipc::Args& args = call.args();
  auto saved =
      save_url_into_folder(call.app(), args.state<ApiOrigins>(key::origins), args.text(key::url),
                           args.text(key::dir), args.text(key::file_name));
  // No dialog is involved, so there is no cancelled case and success carries a path every time.
  if (!saved) return ipc::fail(std::move(saved.error()));
  return ipc::ok(path_answer(*saved));
}

ipc::Outcome download_url(ipc::Call& call) {
  const ipc::Args& args = call.args();
  return saved_answer(download_where_chosen(call.app(), args.state<ApiOrigins>(key::origins),
                                            args.text(key::url), args.text(key::file_name)));
}

ipc::Outcome read_local_media(ipc::Call& call) {
  const ipc::Args& args = call.args();
  const auto path = path_from_text(args.text(key::path));
  if (!path) return ipc::fail(path.error());
  // The buffer is filled in place and then moved into the answer, so the file's bytes are not
  // turned into JSON. After a failed read it is not answered at all.
  auto bytes = call.answer_buffer();
  auto read = read_chosen_file(call.app().runtime(), args.state<NativePaths>(key::files), *path,
                               args.unsigned_integer(key::max_bytes), *bytes);
  if (!read) return ipc::fail(std::move(read.error()));
  return ipc::ok_buffer(std::move(bytes));
}

ipc::Outcome pick_directory(ipc::Call& call) {
  const auto folder = pick_root_folder(call.app());
  // No folder chosen is an ordinary answer, null, and not an error.
  if (!folder) return ipc::ok(nullptr);
  return ipc::ok(path_answer(*folder));
}

ipc::Outcome pick_local_media(ipc::Call& call) {
  const auto picked =
      pick_chosen_files(call.app(), call.args().optional_boolean(key::multiple).value_or(false));
  Json answer = Json::array();
  // With nothing picked the loop does not run and the page gets an empty array, where
  // pick_directory would give null.
  for (const auto& path : picked) answer.push_back(path_answer(path));
  return ipc::ok(std::move(answer));
}

ipc::Outcome open_path(ipc::Call& call) {
  const ipc::Args& args = call.args();
  const auto path = path_from_text(args.text(key::path));
  if (!path) return ipc::fail(path.error());
  auto opened = open_checked_path(call.app(), args.state<NativePaths>(key::files), *path,
                                  args.optional_boolean(key::reveal).value_or(false));
  if (!opened) return ipc::fail(std::move(opened.error()));
  return ipc::ok(nullptr);
}

ipc::Outcome reveal_in_folder(ipc::Call& call) {
  const auto path = path_from_text(call.args().text(key::path));
  // Only the message is passed on, since this command's row has the `text` error form; open_path
  // has `record` and passes the whole error.
  if (!path) return ipc::fail(path.error().message);
  const auto revealed = call.app().opener().reveal_path(*path);
  if (!revealed) return ipc::fail(revealed.error());
  return ipc::ok(nullptr);
}

ipc::Outcome set_watch_folder(ipc::Call& call) {
  // The qualified name selects the function of the enclosing namespace, not this handler of the
  // same name. An absent path is handed on as an empty optional.
  auto watching = files::set_watch_folder(call.app(), call.args().state<WatchState>(key::state),
                                          call.args().optional_text(key::path));
  if (!watching) return ipc::fail(std::move(watching.error()));
  return ipc::ok(nullptr);
}

constexpr ipc::ArgSpec kSaveExportFile[] = {a::raw_body(kFileNameHeader)};
constexpr ipc::ArgSpec kSaveBytes[] = {a::raw_body(kFileNameHeader)};
// Lists exactly what save_url_to_dir reads: one state and three texts. A new read in the handler
// needs its entry here.
constexpr ipc::ArgSpec kSaveUrlToDir[] = {a::state<ApiOrigins>(key::origins), a::text(key::url),
                                          a::text(key::dir), a::text(key::file_name)};
constexpr ipc::ArgSpec kDownloadUrl[] = {a::state<ApiOrigins>(key::origins), a::text(key::url),
                                         a::text(key::file_name)};
constexpr ipc::ArgSpec kReadLocalMedia[] = {a::state<NativePaths>(key::files), a::text(key::path),
                                            a::unsigned_integer(key::max_bytes)};
constexpr ipc::ArgSpec kPickLocalMedia[] = {a::optional_boolean(key::multiple)};
constexpr ipc::ArgSpec kOpenPath[] = {a::state<NativePaths>(key::files), a::text(key::path),
                                      a::optional_boolean(key::reveal)};
constexpr ipc::ArgSpec kRevealInFolder[] = {a::text(key::path)};
constexpr ipc::ArgSpec kSetWatchFolder[] = {a::state<WatchState>(key::state),
                                            a::optional_text(key::path)};

// The short words of the runs and error forms stay inside the rows.
consteval auto files_rows() {
  using enum ipc::Runs;
  using enum ipc::ErrorForm;
  // The array takes its length from the rows, so adding one needs no count. The error form has to
  // suit what the handler fails with: `coded_text` goes with the two downloads, whose failure is
  // either a coded error or plain text. Only open_path and reveal_in_folder run at once; the
  // dialogs and downloads are tasks.
  return std::to_array<ipc::CommandSpec>({
      // name, arguments, runs, error form, body
      {"save_export_file", kSaveExportFile, task, text, &save_export_file},
      {"save_bytes", kSaveBytes, task, record, &save_bytes},
      {"save_url_to_dir", kSaveUrlToDir, task, coded_text, &save_url_to_dir},
      // Backend access owns it; it lives here because it writes a local file.
      {"download_url", kDownloadUrl, task, coded_text, &download_url},
      {"read_local_media", kReadLocalMedia, task, record, &read_local_media},
      {"pick_directory", {}, task, text, &pick_directory},
      {"pick_local_media", kPickLocalMedia, task, none, &pick_local_media},
      {"open_path", kOpenPath, at_once, record, &open_path},
      {"reveal_in_folder", kRevealInFolder, at_once, text, &reveal_in_folder},
      {"set_watch_folder", kSetWatchFolder, task, text, &set_watch_folder},
  });
}

// Must keep static storage, because COMMANDS is only a view of it.
constexpr auto kRows = files_rows();

}  // namespace

// The extern declaration in the header gives this const object external linkage; without that
// include it would be local to this source. constinit has it ready before any dynamic initialiser
// runs.
constinit const std::span<const ipc::CommandSpec> COMMANDS = kRows;

}  // namespace velmo::files
