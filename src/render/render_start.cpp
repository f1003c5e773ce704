/*
 * Turns a page's export request into a running job. The request is checked first, then the user
 * picks a destination, and only then is the table locked for the id, the entry and the thread.
 * Each refusal returns before the thread starts, and a failed thread start takes the entry out
 * again. From there the thread works on its own inputs and shares the job, the credentials and the
 * cancel channel with the table.
 */
#include "render/render_start.h"

#include <sys/stat.h>

#include <ctime>
#include <system_error>
#include <thread>

#include "core/beneath.h"
#include "core/text.h"
#include "ipc/app.h"
#include "ipc/json_reader.h"
#include "render/render_job_thread.h"
#include "render/render_runtime.h"
#include "url/url.h"

namespace velmo::render {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr std::uint64_t kTick = 100;  // ids count whole 100 ns ticks

std::string text(std::string_view s) {
  return std::string(s);
}

// Accepts 1 to 864000 frames. A missing member, a value that is not an unsigned integer, 0 and
// 864001 all give nothing.
std::optional<std::uint64_t> duration_of(const Json& snapshot) {
  static constexpr core::RecordKeys<1> kKeys = {"durationInFrames"};
  auto members = core::read_record(snapshot, kKeys);
  if (!members) return std::nullopt;
  const auto [duration_in_frames] = *members;
  if (duration_in_frames == nullptr) return std::nullopt;
  auto frames = ipc::read_u64(*duration_in_frames);
  if (!frames || *frames < 1 || *frames > MAX_DURATION_IN_FRAMES) return std::nullopt;
  return *frames;
}

// Scheme, "://", host, and the port only when it is not the default: nothing more.
bool is_bare_origin(const url::Url& parsed, std::string_view api_base) {
  // Compares text, not parsed parts: slashes at the end are forgiven, while a path or query makes
  // the strings differ.
  return core::trim_trailing_slashes(api_base) == parsed.ascii_origin();
}

}  // namespace

std::uint64_t json_u64_field(const Json& value, std::string_view key) {
  if (!value.is_object()) return 0;
  auto it = value.find(key);
  if (it == value.end()) return 0;
  return ipc::read_u64(*it).value_or(0);
}

std::string suggested_file_name(std::string_view file_name, std::string_view extension) {
  // Folders in the page's name are dropped and only the last extension is replaced:
  // "clips/My.Film.mp4" with "mov" gives "My.Film.mov", and an empty name gives "video.mov".
  std::string stem = fs::path(std::string(file_name)).filename().stem().string();
  if (stem.empty()) stem = "video";
  return stem + "." + std::string(extension);
}

std::string destination_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "Movie.MP4" gives "mp4", while "movie", "movie." and ".mp4" all give an empty text, which
  // start_render_job then refuses as a mismatch.
  if (dot == std::string::npos || dot == 0) return {};
  return core::ascii_lowercase(std::string_view(name).substr(dot + 1));
}

host::FileFilter video_save_filter(std::string_view extension) {
  return {.name = "Video", .patterns = {"*." + std::string(extension)}};
}

std::optional<std::string> new_render_job_id() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return std::nullopt;
  // The division drops the part below a tick: 123456789 ns becomes 123456700.
  const auto nanos = static_cast<unsigned __int128>(now.tv_sec) * 1000000000u +
                     static_cast<unsigned __int128>(now.tv_nsec / kTick * kTick);
  // Written out by hand: the standard library has no 128-bit formatting.
  std::string digits;
  auto rest = nanos;
  // The digits come out lowest first, so each goes in at the front; the do loop makes zero yield
  // "0" instead of nothing.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    rest /= 10;
  } while (rest != 0);
  return "render-" + digits;
}

std::expected<Json, std::string> start_render_job(ipc::App& app, RenderJobs& jobs,
                                                  backend::ApiOrigins& origins,
                                                  RenderStartRequest request) {
  auto record = backend::snapshot_api_origins(origins);
  if (!record) return std::unexpected(text(backend::kApiOriginsBusy));
  auto base = url::parse(request.api_base);
  if (!base) return std::unexpected(text("Invalid desktop backend"));
  // Both tests are needed: the origin must be on the allowed list, and the text must hold nothing
  // beyond that origin, since it is passed on as the base for preparation.
  if (!backend::is_allowed_api_origin(*record, request.api_base) ||
      !is_bare_origin(*base, request.api_base)) {
    return std::unexpected(text("Export media must use the configured standalone backend."));
  }
  if (request.api_key.empty()) return std::unexpected(text("Sign in before exporting a video."));
  auto runtime = render_runtime_dir();
  if (!runtime) return std::unexpected(runtime.error());
  auto format = export_format_for_encoder(request.encoder);
  if (!format) return std::unexpected(text("Unsupported video encoder"));
  // Measured on the serialized text in bytes; exactly 16777216 still passes.
  if (core::write_json(request.snapshot).size() > MAX_SNAPSHOT_BYTES) {
    return std::unexpected(text("The timeline is too large to export."));
  }
  const auto duration = duration_of(request.snapshot);
  if (!duration) return std::unexpected(text("Invalid timeline duration"));
  // A missing or malformed fps becomes 0 here and is left to validate_export_options.
  const auto fps = json_u64_field(request.snapshot, "fps");
  auto options = validate_export_options(request.encoder, request.options, fps, *duration);
  if (!options) return std::unexpected(options.error());

  // The dialog is shown before the table is locked, so status and cancel commands do not wait for
  // the user.
  auto chosen = app.dialogs().save_file(suggested_file_name(request.file_name, format->extension),
                                        {video_save_filter(format->extension)});
  if (!chosen) return Json(nullptr);
  if (chosen->empty()) return std::unexpected(text("Could not use that export destination"));
  // The chosen extension was lower-cased, so "Clip.MP4" passes for "mp4". A name without an
  // extension is refused, not completed.
  if (destination_extension(*chosen) != format->extension) {
    return std::unexpected("Choose a ." + std::string(format->extension) +
                           " file for this encoder.");
  }
  struct stat info {};
  if (!chosen->is_absolute() || ::stat(chosen->c_str(), &info) == 0) {
    return std::unexpected(text("Choose a new export filename; existing files are preserved."));
  }

  // Held until return, which makes the check for a running export, the insertion and the thread
  // start one step. Two requests whose dialogs were open together cannot both pass.
  auto table = lock_render_jobs(jobs);
  if (!table) return std::unexpected(table.error());
  if (has_active_render_job(**table)) {
    return std::unexpected(text("Another export is running. Cancel it or wait for it to finish."));
  }
  sweep_render_jobs_when_full(**table);
  auto id = new_render_job_id();
  if (!id) return std::unexpected(text("Renderer clock is unavailable"));
  // A clock set back could repeat a finished job's id: move on to a free one.
  while ((*table)->contains(*id)) {
    // Skips the seven characters of "render-" and adds one tick: "render-1700000000123456700"
    // becomes "render-1700000000123456800".
    auto digits = std::stoull(id->substr(7));
    *id = "render-" + std::to_string(digits + kTick);
  }

  ExportStatus status;
  status.id = *id;
  status.total_frames = exported_frame_count(*duration, fps, *options);
  status.encoder = request.encoder;
  // Taken before the status moves into the job, so the page gets the starting state however far
  // the thread has come by the time this returns.
  const Json answer = serialize_export_status(status);
  auto job = std::make_shared<RenderJob>(std::move(status));

  const auto& state_folder = app.folders().state;
  if (!state_folder) return std::unexpected(text("Local export cache is unavailable"));
  // The program's own folder: a link or anything else at its name is replaced by a fresh folder,
  // never followed, so the canonical path is that of the state folder with the name joined.
  std::error_code ec;
  if (!core::open_own_folder(*state_folder / "render-assets",
                             {.make = true, .replace_other = true})) {
    return std::unexpected(text("Local export cache is unavailable"));
  }
  const fs::path assets_root = fs::canonical(*state_folder, ec) / "render-assets";
  if (ec) return std::unexpected(text("Local export cache is unavailable"));

  auto [sender, receiver] = make_cancel_channel();
  // The entry and the thread share this object, so a bearer given later through
  // render_provide_bearer reaches the running job.
  auto credentials = std::make_shared<ExportCredentials>(request.api_key);
  (*table)->insert_or_assign(*id, RenderJobEntry{job, credentials, sender});

  // The receiver, the snapshot, the options and the origins are moved out here and must not be
  // used below. The job folder is only named at this point, not created.
  RenderJobInputs inputs{
      .app = &app,
      .id = *id,
      .job = job,
      .credentials = credentials,
      .cancel = std::move(receiver),
      .snapshot = std::move(request.snapshot),
      .encoder = request.encoder,
      .options = std::move(*options),
      .runtime_dir = *runtime,
      .destination = *chosen,
      .preparation = PreparationInputs{.job_folder = assets_root / *id,
                                       .api_base = request.api_base,
                                       .origins = std::move(*record)},
  };
  try {
    // Detached, so nothing joins it: the thread owns its inputs, and `app` must outlive it.
    std::thread([inputs = std::move(inputs)]() mutable {
      run_render_job_thread(std::move(inputs));
    }).detach();
  } catch (const std::system_error&) {
    // An entry without a thread would stay unfinished and refuse every later export.
    (*table)->erase(*id);
    return std::unexpected(text("The export could not be started."));
  }
  return answer;
}

}  // namespace velmo::render
