#pragma once
// The renderer worker: the runtime's node running "worker.cjs" as a child process, told what to
// render by one JSON start line, watched through its event lines, asked to stop by a cancel line,
// and settled into a final job status when it ends.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "render/export_options.h"
#include "render/render_assets.h"
#include "render/render_jobs.h"

namespace velmo::render {

struct WorkerTimings {
  std::chrono::milliseconds poll{50};
  // After the cancel line; the tree is killed once more than this has passed.
  std::chrono::milliseconds cancel_grace{std::chrono::seconds(15)};
  // After the worker ended and its group was killed: how long the readers may take to reach the
  // end of their streams before they are stopped (a descendant elsewhere may hold a pipe).
  std::chrono::milliseconds reader_drain{std::chrono::seconds(2)};
};

inline constexpr std::string_view WORKER_CANCEL_LINE = "{\"type\":\"cancel\"}\n";
inline constexpr std::size_t WORKER_LINE_LIMIT = 32768;

inline constexpr std::string_view RENDERER_NOT_STARTED = "The local renderer could not start.";
inline constexpr std::string_view TIMELINE_NOT_DELIVERED =
    "The timeline could not reach the local renderer.";
inline constexpr std::string_view RESPONSE_TOO_LONG = "The renderer response exceeded its limit.";
inline constexpr std::string_view STOPPED_BEFORE_OUTPUT =
    "The renderer stopped before completing the export.";
inline constexpr std::string_view STOPPED_AFTER_OUTPUT =
    "The renderer stopped after creating an output. Check the file before retrying.";

// Compact JSON, keys in ascending byte order at every level; nothing when a text is not UTF-8.
std::optional<std::string> write_sorted_json(const core::Json& value);

// The worker's second argument; nothing when the folder is not UTF-8.
std::optional<std::string> worker_paths_json(const std::filesystem::path& runtime_dir);

// The start line with its line feed; nothing when a path is not UTF-8.
std::optional<std::string> worker_start_line(const core::Json& input_props,
                                             const std::string& encoder,
                                             const std::optional<ExportOptions>& options,
                                             const std::filesystem::path& output_path,
                                             const std::optional<PreparedMedia>& prepared);

// HOME, TMPDIR and the XDG runtime, cache, config and data folders, those that are set; never
// PATH.
std::vector<std::string> worker_environment();

// Runs one worker to its end; everything it learns lands in the job's status.
void run_render_worker(const std::filesystem::path& runtime_dir, const core::Json& input_props,
                       const std::string& encoder, const std::optional<ExportOptions>& options,
                       const std::filesystem::path& output_path, std::shared_ptr<RenderJob> job,
                       CancelReceiver cancel, const std::optional<PreparedMedia>& prepared,
                       const WorkerTimings& timings = {});

}  // namespace velmo::render
