/*
 * Takes bytes handed over by the page, asks the user for a destination and replaces the file
 * there. Both functions check the size and settle the proposed name before the dialog appears, so
 * refused input never costs the user a choice. save_export rejects an unusable name and reports
 * plain texts, while save_raw_bytes falls back to a default name and reports error codes.
 */
#include "files/page_saves.h"

#include <span>

#include "core/temp_files.h"
#include "files/file_names.h"
#include "files/legacy_export.h"
#include "files/native_paths.h"

namespace velmo::files {

using ipc::ErrorCode;

std::expected<std::optional<std::filesystem::path>, std::string> save_export(
    ipc::App& app, const host::Payload& payload) {
  std::string proposed;
  // Declared out here because `bytes` only views legacy.bytes in the JSON case; inside the branch
  // the storage would be gone before the write.
  LegacyExport legacy;
  std::span<const std::uint8_t> bytes;
  if (const auto* raw = std::get_if<host::RawBody>(&payload)) {
    const std::string* header = raw->header(kFileNameHeader);
    if (!header || !is_header_text(*header)) return std::unexpected("Invalid export filename");
    proposed = decode_file_name_header(*header);
    bytes = raw->bytes;
  } else {
    auto read = read_legacy_export(std::get<core::Json>(payload));
    if (!read) return std::unexpected(std::move(read.error()));
    legacy = std::move(*read);
    proposed = std::move(legacy.file_name);
    bytes = legacy.bytes;
  }

  // The limit itself is allowed: 67108864 bytes pass, 67108865 do not.
  if (bytes.empty() || bytes.size() > kMaxExportBytes) {
    return std::unexpected("Export file is empty or exceeds 64 MB");
  }
  // Only the last name of a proposed path, with either separator.
  const auto name = core::last_normal_component(proposed, true);
  if (!name) return std::unexpected("Invalid export filename");

  auto chosen = app.dialogs().save_file(*name, {});
  if (!chosen) return std::nullopt;
  // Through a temporary file: a failed write must not destroy the user's old file.
  auto written = app.runtime().run_blocking([&] { return core::replace_file(*chosen, bytes); });
  if (!written) return std::unexpected(std::move(written.error()));
  return chosen;
}

std::expected<std::optional<std::filesystem::path>, ipc::CommandError> save_raw_bytes(
    ipc::App& app, const host::RawBody* raw) {
  if (!raw)
    return std::unexpected(
        ipc::make_error(ErrorCode::invalid_argument, "save_bytes takes raw bytes"));
  std::string name(core::kFallbackName);
  if (const std::string* header = raw->header(kFileNameHeader); header && is_header_text(*header)) {
    name = decode_file_name_header(*header);
  }
  if (raw->bytes.empty())
    return std::unexpected(ipc::make_error(ErrorCode::invalid_argument, "nothing to save"));
  if (raw->bytes.size() > kMaxSavedBytes) {
    return std::unexpected(ipc::make_error(
        ErrorCode::too_large, "larger than " + std::to_string(kMaxSavedBytes) + " bytes"));
  }

  // The cleaned name is only a proposal; the write goes to whatever path the dialog returns.
  auto chosen = app.dialogs().save_file(clean_file_name(name), {});
  if (!chosen) return std::nullopt;
  // The write happens on the calling thread, which waits for it; save_export sends the same work
  // through run_blocking.
  if (!core::replace_file(*chosen, raw->bytes)) {
    return std::unexpected(ipc::make_error(ErrorCode::io, "could not save the file"));
  }
  // Recorded only after the write succeeded, so a cancelled or failed save adds no path to those
  // that may be opened.
  record_written_path(app, *chosen);
  return chosen;
}

}  // namespace velmo::files
