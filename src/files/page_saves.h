#pragma once
// Bytes the page hands over, saved where the user chooses in the save dialog: an export, or any
// bytes. The old file is only ever replaced by the whole new one.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/invocation.h"
#include "ipc/app.h"
#include "ipc/command_error.h"

namespace velmo::files {

inline constexpr std::size_t kMaxExportBytes = 67108864;  // 64 MiB
inline constexpr std::size_t kMaxSavedBytes = 536870912;  // 512 MiB

// An export as a raw body (its name in the header kFileNameHeader) or in the older JSON form. The
// saved path, or none when the user cancels. Errors: "Invalid export filename", "Export file is
// empty or exceeds 64 MB", the JSON form's reading texts, or the system's text of the write.
std::expected<std::optional<std::filesystem::path>, std::string> save_export(
    ipc::App& app, const host::Payload& payload);

// Raw bytes (named by the header kFileNameHeader, kFallbackName without a usable one); the saved
// path is recorded as written, so it may be opened later. None when the user cancels. Errors:
// invalid_argument "save_bytes takes raw bytes" or "nothing to save", too_large "larger than
// 536870912 bytes", io "could not save the file".
std::expected<std::optional<std::filesystem::path>, ipc::CommandError> save_raw_bytes(
    ipc::App& app, const host::RawBody* raw);

}  // namespace velmo::files
