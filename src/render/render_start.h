#pragma once
// Admitting an export: the checks of the request, the save dialog, the destination, and the job's
// entry and thread under the table lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/api_origins.h"
#include "core/json.h"
#include "host/services.h"
#include "render/export_options.h"
#include "render/render_jobs.h"

namespace velmo::ipc {
class App;
}

namespace velmo::render {

inline constexpr std::size_t MAX_SNAPSHOT_BYTES = 16777216;
inline constexpr std::uint64_t MAX_DURATION_IN_FRAMES = 864000;

// The member when the value is an object holding a non-negative JSON integer under the key;
// else 0.
std::uint64_t json_u64_field(const core::Json& value, std::string_view key);

// The dialog's suggestion: the stem of the page's name (or "video") and the extension.
std::string suggested_file_name(std::string_view file_name, std::string_view extension);

// The text after the last "." of the file name, lower-cased; empty without one (a leading "."
// alone does not count).
std::string destination_extension(const std::filesystem::path& path);

// The save dialog's only file type: "Video", files with the extension.
host::FileFilter video_save_filter(std::string_view extension);

// "render-" and the nanoseconds since 1970 in whole 100 ns ticks; nothing before 1970.
std::optional<std::string> new_render_job_id();

struct RenderStartRequest {
  core::Json snapshot;
  std::string encoder;
  std::optional<ExportOptions> options;
  std::string file_name;
  std::string api_base;
  std::string api_key;
};

// The new job's status JSON, null when the dialog was cancelled, or the refusal's text.
std::expected<core::Json, std::string> start_render_job(ipc::App& app, RenderJobs& jobs,
                                                        backend::ApiOrigins& origins,
                                                        RenderStartRequest request);

}  // namespace velmo::render
