#include "files/commands.h"

#include <exception>
#include <filesystem>
#include <span>
#include <vector>

#include "backend/api_origins.h"
#include "core/text.h"
#include "files/auto_save.h"
#include "files/download.h"
#include "files/file_names.h"
#include "files/legacy_export.h"
#include "files/local_media.h"
#include "files/native_paths.h"
#include "files/open_paths.h"
#include "files/path_text.h"
#include "files/temp_files.h"
#include "files/watch.h"

namespace velmo::files {

namespace {

using core::Json;
using ipc::ErrorCode;

constexpr std::string_view kFileNameHeader = "x-velmo-file-name";
constexpr std::size_t kMaxExportBytes = 67108864;  // 64 MiB
constexpr std::size_t kMaxSavedBytes = 536870912;  // 512 MiB

// A path the dialog gave, as the page receives it.
Json path_answer(const std::filesystem::path& path) {
  return core::utf8_lossy(path.native());
}

}  // namespace

ipc::Outcome save_export_file(ipc::Call& call) {
  std::string proposed;
  LegacyExport legacy;
  std::span<const std::uint8_t> bytes;
  if (const host::RawBody* raw = call.raw_body()) {
    const std::string* header = raw->header(kFileNameHeader);
    if (!header || !is_header_text(*header)) return ipc::fail("Invalid export filename");
    proposed = decode_file_name_header(*header);
    bytes = raw->bytes;
  } else {
    auto read = read_legacy_export(std::get<Json>(call.payload()));
    if (!read) return ipc::fail(std::move(read.error()));
    legacy = std::move(*read);
    proposed = std::move(legacy.file_name);
    bytes = legacy.bytes;
  }

  if (bytes.empty() || bytes.size() > kMaxExportBytes) {
    return ipc::fail("Export file is empty or exceeds 64 MB");
  }
  // Only the last name of a proposed path, with either separator.
  const auto name = last_normal_component(proposed, true);
  if (!name) return ipc::fail("Invalid export filename");

  const auto chosen = call.app().dialogs().save_file(*name, {});
  if (!chosen) return ipc::ok(nullptr);

  // Through a temporary file: a failed write must not destroy the user's old file.
  std::expected<void, std::string> written;
  try {
    written = call.app().runtime().run_blocking([&] { return replace_file(*chosen, bytes); });
  } catch (const std::exception& e) {
    return ipc::fail(std::string(e.what()));
  }
  if (!written) return ipc::fail(std::move(written.error()));
  return ipc::ok(path_answer(*chosen));
}

ipc::Outcome save_bytes(ipc::Call& call) {
  const host::RawBody* raw = call.raw_body();
  if (!raw) return ipc::fail(ErrorCode::invalid_argument, "save_bytes takes raw bytes");
  std::string name(kFallbackName);
  if (const std::string* header = raw->header(kFileNameHeader); header && is_header_text(*header)) {
    name = decode_file_name_header(*header);
  }
  if (raw->bytes.empty()) return ipc::fail(ErrorCode::invalid_argument, "nothing to save");
  if (raw->bytes.size() > kMaxSavedBytes) {
    return ipc::fail(ErrorCode::too_large,
                     "larger than " + std::to_string(kMaxSavedBytes) + " bytes");
  }

  const auto chosen = call.app().dialogs().save_file(clean_file_name(name), {});
  if (!chosen) return ipc::ok(nullptr);
  if (!replace_file(*chosen, raw->bytes)) {
    return ipc::fail(ErrorCode::io, "could not save the file");
  }
  record_written_path(call.app(), *chosen);
  return ipc::ok(path_answer(*chosen));
}

ipc::Outcome save_url_to_dir(ipc::Call& call) {
  const ipc::Args& args = call.args();
  auto list = backend::media_host_allow_list(args.state<backend::ApiOrigins>("origins"));
  if (!list) return ipc::fail(std::move(list.error()));
  if (auto dir = path_from_text(args.text("dir")); !dir) return ipc::fail(std::move(dir.error()));
  auto saved = auto_save_url(*list, args.text("url"), args.text("dir"), args.text("fileName"),
                             command_download_options());
  if (!saved) return std::unexpected(std::move(saved.error()));
  record_written_path(call.app(), *saved);
  return ipc::ok(path_answer(*saved));
}

ipc::Outcome download_url(ipc::Call& call) {
  const ipc::Args& args = call.args();
  auto list = backend::media_host_allow_list(args.state<backend::ApiOrigins>("origins"));
  if (!list) return ipc::fail(std::move(list.error()));
  const std::string& url = args.text("url");
  // Nothing is shown to the user for a URL the policy refuses.
  if (auto checked = backend::check_url_policy(*list, url); !checked) {
    return ipc::fail(std::move(checked.error()));
  }
  const auto chosen = call.app().dialogs().save_file(clean_file_name(args.text("fileName")), {});
  if (!chosen) return ipc::ok(nullptr);
  if (auto done = download_to_file(url, *chosen, *list, command_download_options()); !done) {
    return ipc::fail(std::move(done.error()));
  }
  record_written_path(call.app(), *chosen);
  return ipc::ok(path_answer(*chosen));
}

ipc::Outcome read_local_media(ipc::Call& call) {
  auto& paths = call.args().state<NativePaths>("files");
  const auto path = path_from_text(call.args().text("path"));
  if (!path) return ipc::fail(path.error());
  const std::uint64_t cap = std::min(call.args().unsigned_integer("maxBytes"), kMaxLocalRead);

  auto file = open_chosen_file(paths, *path);
  if (!file) {
    switch (file.error()) {
      case ChosenFault::busy:
        return ipc::fail(ipc::busy_error());
      case ChosenFault::not_chosen:
        return ipc::fail(ErrorCode::not_registered, std::string(kNotChosenMessage));
      case ChosenFault::unreadable:
        break;
    }
    return ipc::fail(ErrorCode::io, std::string(kCouldNotRead));
  }
  auto bytes = call.answer_buffer();
  std::expected<void, ipc::CommandError> read;
  try {
    read = call.app().runtime().run_blocking(
        [&] { return read_file_into(file->fd.get(), cap, *bytes); });
  } catch (const std::exception&) {
    return ipc::fail(ErrorCode::io, std::string(kCouldNotRead));
  }
  if (!read) return ipc::fail(std::move(read.error()));
  return ipc::ok_buffer(std::move(bytes));
}

ipc::Outcome pick_directory(ipc::Call& call) {
  const auto folder = call.app().dialogs().pick_folder();
  if (!folder) return ipc::ok(nullptr);
  if (auto paths = call.app().state<NativePaths>()) record_root(*paths, *folder);
  return ipc::ok(path_answer(*folder));
}

ipc::Outcome pick_local_media(ipc::Call& call) {
  std::vector<std::filesystem::path> picked;
  if (call.args().optional_boolean("multiple").value_or(false)) {
    picked = call.app().dialogs().pick_files();
  } else if (auto one = call.app().dialogs().pick_file()) {
    picked.push_back(std::move(*one));
  }
  register_chosen_paths(call.app(), picked);
  Json answer = Json::array();
  for (const auto& path : picked) answer.push_back(path_answer(path));
  return ipc::ok(std::move(answer));
}

ipc::Outcome open_path(ipc::Call& call) {
  auto& paths = call.args().state<NativePaths>("files");
  const auto path = path_from_text(call.args().text("path"));
  if (!path) return ipc::fail(path.error());
  const bool reveal = call.args().optional_boolean("reveal").value_or(false);
  const auto canonical = check_openable(paths, *path, reveal);
  if (!canonical) return ipc::fail(canonical.error());
  // The opener gets the path's own bytes; a lossy text could name another file.
  const auto opened = reveal ? call.app().opener().reveal_path(*canonical)
                             : call.app().opener().open_path(*canonical);
  if (!opened) return ipc::fail(ErrorCode::io, "could not open that path");
  return ipc::ok(nullptr);
}

ipc::Outcome reveal_in_folder(ipc::Call& call) {
  const auto path = path_from_text(call.args().text("path"));
  if (!path) return ipc::fail(path.error().message);
  const auto revealed = call.app().opener().reveal_path(*path);
  if (!revealed) return ipc::fail(revealed.error());
  return ipc::ok(nullptr);
}

ipc::Outcome set_watch_folder(ipc::Call& call) {
  auto watching = files::set_watch_folder(call.app(), call.args().state<WatchState>("state"),
                                          call.args().optional_text("path"));
  if (!watching) return ipc::fail(std::move(watching.error()));
  return ipc::ok(nullptr);
}

}  // namespace velmo::files
