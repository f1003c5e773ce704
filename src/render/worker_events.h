#pragma once
// What the renderer worker reports, one JSON object per line, and how reports and the program's
// own failures change a job's status.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "render/render_jobs.h"

namespace velmo::render {

struct WorkerProgress {
  std::string stage;
  double progress = 0;
  std::uint64_t rendered_frames = 0;
  std::uint64_t encoded_frames = 0;
  std::uint64_t total_frames = 0;
};
struct WorkerDone {
  std::string output_path;
  std::uint64_t size = 0;
  std::uint64_t frames = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> fps;
};
struct WorkerError {
  std::string message;
};
struct WorkerCancelled {};

using WorkerEvent = std::variant<WorkerProgress, WorkerDone, WorkerError, WorkerCancelled>;

inline constexpr std::string_view INVALID_ACKNOWLEDGEMENT =
    "The renderer returned an invalid output acknowledgement.";

// One line (its line feed may be included) to an event; nothing when the line is refused.
std::optional<WorkerEvent> parse_worker_event(std::string_view line);

// Equal when both name the same "/" components: repeated and trailing separators and "."
// components do not count; every other component must be equal byte for byte.
bool same_path(std::string_view a, std::string_view b);

// Applies the event under one hold of the status lock; final phases never change.
void apply_worker_event(RenderJob& job, const WorkerEvent& event,
                        const std::filesystem::path& expected_output_path);

// Phase "error" with the message, unless the phase is final already.
void fail_render_job(RenderJob& job, const std::string& message);

}  // namespace velmo::render
