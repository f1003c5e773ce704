#pragma once
// Display copies: a remote image scaled down so that its longer side fits an edge, stored once
// per media key and edge in the media cache's image folder.

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/runtime.h"
#include "ipc/command_error.h"

namespace velmo::backend {
struct ApiOrigins;
}
namespace velmo::ipc {
class App;
}

namespace velmo::native_media {

inline constexpr std::uint32_t kDefaultDisplayEdge = 2048;
inline constexpr std::uint32_t kMinDisplayEdge = 256;
inline constexpr std::uint32_t kMaxDisplayEdge = 4096;
inline constexpr std::uint64_t kDisplaySourceLimit = 67108864;

struct DisplayCopy {
  std::optional<std::string> path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// {"path":…,"width":…,"height":…}
core::Json serialize_display_copy(const DisplayCopy& copy);

// The page's "maxEdge": an unsigned 32-bit integer (null and absence are handled by the caller).
std::expected<std::any, std::string> read_max_edge_argument(const core::Json& value);

std::uint32_t effective_display_edge(std::optional<std::uint32_t> max_edge);

// Each side round(side · edge / longer side), halves away from zero, at least 1.
std::pair<std::uint32_t, std::uint32_t> display_copy_size(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t edge);

// A stored copy for the key and edge (JPEG before PNG), touched and measured from its header.
std::optional<DisplayCopy> find_display_copy(const std::filesystem::path& root,
                                             const std::string& key, std::uint32_t edge);

// Probe, decode, resample, encode and store. Pure pixel work plus one file write.
std::expected<DisplayCopy, ipc::CommandError> make_display_copy(
    const std::vector<std::uint8_t>& bytes, const std::filesystem::path& root,
    const std::string& key, std::uint32_t edge);

// One of two slots for the pixel jobs, in arrival order, so that several large images cannot
// hold their downloaded bodies and pixel buffers at once: taken before the download.
core::FifoSemaphore::Permit take_pixel_job_slot();

// make_display_copy on the blocking pool, the caller holding a pixel-job slot; the memory the job
// freed goes back to the system. io "the display copy was interrupted" when the job ends
// abnormally.
std::expected<DisplayCopy, ipc::CommandError> display_copy_task(core::Runtime& runtime,
                                                                std::vector<std::uint8_t> bytes,
                                                                std::filesystem::path root,
                                                                std::string key,
                                                                std::uint32_t edge);

// The display copy of the image at the URL for the page's edge: the stored one, else the image
// fetched (an image type, at most kDisplaySourceLimit bytes) in a pixel-job slot and made by
// display_copy_task.
// Errors: check_media_url's, the service's, io with the allow list's text, the fetch's and the
// copy's.
std::expected<DisplayCopy, ipc::CommandError> display_copy_of(
    ipc::App& app, backend::ApiOrigins& origins, const std::string& url,
    std::optional<std::uint32_t> max_edge);

}  // namespace velmo::native_media
