#include "native_media/images/image_proxy.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "backend/api_origins.h"
#include "backend/url_policy.h"
#include "core/own_files.h"
#include "core/runtime.h"
#include "core/temp_files.h"
#include "ipc/app.h"
#include "ipc/json_reader.h"
#include "native_media/cache_paths.h"
#include "native_media/images/image_codec.h"
#include "native_media/images/lanczos_resize.h"
#include "native_media/images/remote_image_cache.h"
#include "native_media/media_jobs.h"
#include "native_media/media_records.h"
#include "native_media/media_service.h"
#include "native_media/scheme_server.h"

namespace velmo::native_media {

namespace fs = std::filesystem;
using ipc::CommandError;
using ipc::ErrorCode;

namespace {

// Enough for the header of any copy this module writes.
constexpr std::size_t kHeaderReadBytes = 256 * 1024;

CommandError unsupported_image() {
  return ipc::make_error(ErrorCode::bad_image, "unsupported image");
}

std::optional<ImageHeader> probe_file(int fd) {
  const auto head = core::read_prefix<std::vector<std::uint8_t>>(fd, kHeaderReadBytes);
  if (!head) return std::nullopt;
  return probe_image(*head);
}

// Decoded rows go straight into the resampler, so the whole picture is never held.
struct ResizingSink : RowSink {
  ResizingSink(std::uint32_t out_width, std::uint32_t out_height)
      : out_width(out_width), out_height(out_height) {}
  std::uint64_t held_bytes(std::uint32_t width, std::uint32_t height,
                           bool has_alpha) const override {
    return Lanczos3Resizer::footprint(width, height, has_alpha ? 4 : 3, out_width, out_height,
                                      workers);
  }
  bool begin(std::uint32_t width, std::uint32_t height, bool has_alpha) override {
    alpha = has_alpha;
    auto created =
        Lanczos3Resizer::create(width, height, has_alpha ? 4 : 3, out_width, out_height, workers);
    if (!created) return false;
    resizer = std::move(*created);
    return true;
  }
  std::span<std::uint8_t> rows() override { return resizer->band(); }
  void rows_done(std::uint32_t count) override { resizer->submit(count); }

  std::uint32_t out_width;
  std::uint32_t out_height;
  unsigned workers = resize_workers();
  bool alpha = false;
  std::unique_ptr<Lanczos3Resizer> resizer;
};

core::FifoSemaphore& pixel_job_slots() {
  static core::FifoSemaphore slots(2);
  return slots;
}

}  // namespace

core::FifoSemaphore::Permit take_pixel_job_slot() {
  // glibc's threshold for mapping a buffer of its own slides up to the largest buffer freed, so
  // that bodies and pixel buffers then come from the arena of the thread that made them, and
  // stay there once freed: one arena for each of the many threads a burst of copies runs on.
  // Fixed, every buffer of a megabyte or more goes back to the system when freed.
  static std::once_flag fixed;
  std::call_once(fixed, [] { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
  return *pixel_job_slots().acquire({});
}

core::Json serialize_display_copy(const DisplayCopy& copy) {
  core::Json out = core::Json::object();
  out["path"] = copy.path ? core::Json(*copy.path) : core::Json(nullptr);
  out["width"] = copy.width;
  out["height"] = copy.height;
  return out;
}

std::expected<std::any, std::string> read_max_edge_argument(const core::Json& value) {
  auto edge = ipc::read_u32(value);
  if (!edge) return std::unexpected(std::move(edge.error()));
  return std::any(*edge);
}

std::uint32_t effective_display_edge(std::optional<std::uint32_t> max_edge) {
  if (!max_edge) return kDefaultDisplayEdge;
  return std::clamp(*max_edge, kMinDisplayEdge, kMaxDisplayEdge);
}

std::pair<std::uint32_t, std::uint32_t> display_copy_size(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t edge) {
  const double s = static_cast<double>(edge) / std::max(width, height);
  auto side = [&](std::uint32_t v) {
    const double r = std::round(v * s);
    return static_cast<std::uint32_t>(std::clamp(r, 1.0, 4294967295.0));
  };
  return {side(width), side(height)};
}

std::optional<DisplayCopy> find_display_copy(const fs::path& root, const std::string& key,
                                             std::uint32_t edge) {
  auto root_fd = open_cache_root(root);
  if (!root_fd) return std::nullopt;
  for (std::string_view ext : {"jpg", "png"}) {
    auto stored =
        core::open_regular_at(root_fd->get(), display_copy_path({}, key, edge, ext).native());
    if (!stored) continue;
    touch_file(stored->fd.get());
    DisplayCopy copy{cache_url_path(root, display_copy_path(root, key, edge, ext)), 0, 0};
    if (auto header = probe_file(stored->fd.get())) {
      copy.width = header->width;
      copy.height = header->height;
    }
    return copy;
  }
  return std::nullopt;
}

std::expected<DisplayCopy, CommandError> make_display_copy(const std::vector<std::uint8_t>& bytes,
                                                           const fs::path& root,
                                                           const std::string& key,
                                                           std::uint32_t edge) {
  const auto header = probe_image(bytes);
  if (!header) return std::unexpected(unsupported_image());
  if (std::max(header->width, header->height) <= edge) {
    return DisplayCopy{std::nullopt, header->width, header->height};
  }
  const auto [tw, th] = display_copy_size(header->width, header->height, edge);

  std::vector<std::uint8_t> encoded;
  std::string_view ext;
  {
    ResizingSink sink(tw, th);
    if (!decode_image_rows(bytes, sink) || !sink.resizer) {
      return std::unexpected(unsupported_image());
    }
    auto resized = sink.resizer->finish();
    if (!resized) return std::unexpected(ipc::make_error(ErrorCode::bad_image, resized.error()));
    sink.resizer.reset();  // its rows and threads go before the encoder's buffers come
    auto out =
        sink.alpha ? encode_display_png(*resized, tw, th) : encode_display_jpeg(*resized, tw, th);
    if (!out) return std::unexpected(ipc::make_error(ErrorCode::bad_image, out.error()));
    encoded = std::move(*out);
    ext = sink.alpha ? "png" : "jpg";
  }

  const fs::path path = display_copy_path(root, key, edge, ext);
  auto folder = open_cache_folder(root, kImageFolder, kMadeAfresh);
  if (!folder ||
      !core::replace_file_at(folder->get(), path.filename(), encoded, media_file_replace(path))) {
    return std::unexpected(ipc::make_error(ErrorCode::io, "the display copy could not be stored"));
  }
  return DisplayCopy{cache_url_path(root, path), tw, th};
}

std::expected<DisplayCopy, CommandError> display_copy_task(core::Runtime& runtime,
                                                           std::vector<std::uint8_t> bytes,
                                                           fs::path root, std::string key,
                                                           std::uint32_t edge) {
  using Result = std::expected<DisplayCopy, CommandError>;
  try {
    return runtime.run_blocking([bytes = std::move(bytes), root = std::move(root),
                                 key = std::move(key), edge]() mutable -> Result {
      Result result = make_display_copy(bytes, root, key, edge);
      std::vector<std::uint8_t>().swap(bytes);
      // The job ran on whichever blocking thread was free, and glibc keeps what a thread frees
      // in that thread's arena: without this an idle program keeps the last burst's buffers.
      ::malloc_trim(0);
      return result;
    });
  } catch (const std::exception&) {
    return std::unexpected(ipc::make_error(ErrorCode::io, "the display copy was interrupted"));
  }
}

std::expected<DisplayCopy, CommandError> display_copy_of(ipc::App& app,
                                                         backend::ApiOrigins& origins,
                                                         const std::string& url,
                                                         std::optional<std::uint32_t> max_edge) {
  auto parsed = check_media_url(origins, url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const std::uint32_t edge = effective_display_edge(max_edge);
  auto service = media_service(app);
  if (!service) return std::unexpected(std::move(service.error()));
  const fs::path root = (*service)->root;
  service->reset();  // the pixel job holds no reference to the service
  const MediaKey key = media_key(*parsed);
  if (auto stored = find_display_copy(root, key, edge)) return *stored;

  // Before the download, so that a call waiting for its turn holds no body.
  const auto slot = take_pixel_job_slot();

  // The list again, as the fetch sees it now.
  auto allow = backend::media_host_allow_list(origins);
  if (!allow) return std::unexpected(ipc::make_error(ErrorCode::io, std::move(allow.error())));
  auto response =
      backend::fetch_with_policy(*allow, url, kDisplaySourceLimit, is_image_content_type);
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = backend::read_body_capped(*response, kDisplaySourceLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  return display_copy_task(app.runtime(), std::move(*body), root, key, edge);
}

}  // namespace velmo::native_media
