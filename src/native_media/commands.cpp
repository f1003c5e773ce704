#include "native_media/commands.h"

#include <span>

#include "backend/api_origins.h"
#include "backend/url_policy.h"
#include "core/os.h"
#include "core/runtime.h"
#include "native_media/media_jobs.h"

#include "native_media/cache_trim.h"
#include "native_media/images/image_cache.h"
#include "native_media/images/image_proxy.h"
#include "native_media/media_requests.h"
#include "native_media/media_service.h"
#include "native_media/media_settings.h"

namespace velmo::native_media {

namespace {

using ipc::ErrorCode;
using ipc::fail;
using ipc::ok;

namespace key {
constexpr ipc::Key origins{"origins"};
constexpr ipc::Key url{"url"};
constexpr ipc::Key proxy{"proxy"};
constexpr ipc::Key max_edge{"maxEdge"};
constexpr ipc::Key key{"key"};
constexpr ipc::Key settings{"settings"};
}  // namespace key

ipc::Outcome native_media_request(ipc::Call& call) {
  const auto& args = call.args();
  auto asset = request_media(args.state<backend::ApiOrigins>(key::origins), call.app(),
                             args.text(key::url), args.boolean(key::proxy));
  if (!asset) return fail(asset.error());
  return ok(serialize_media_asset(*asset));
}
ipc::Outcome native_media_image(ipc::Call& call) {
  auto& origins = call.args().state<backend::ApiOrigins>(key::origins);
  const std::string& url = call.args().text(key::url);
  auto parsed = check_media_url(origins, url);
  if (!parsed) return fail(parsed.error());
  const std::uint32_t edge =
      effective_display_edge(call.args().optional_record<std::uint32_t>(key::max_edge));
  auto service = native_media_state(call.app());
  if (!service) return fail(service.error());
  const std::filesystem::path root = (*service)->root;
  service->reset();  // the pixel job holds no reference to the service
  const MediaKey media = media_key(*parsed);
  if (auto stored = find_display_copy(root, media, edge))
    return ok(serialize_display_copy(*stored));

  // The list again, as the fetch sees it now.
  auto allow = backend::media_host_allow_list(origins);
  if (!allow) return fail(ErrorCode::io, allow.error());
  auto response =
      backend::fetch_with_policy(*allow, url, kDisplaySourceLimit, is_image_content_type);
  if (!response) return fail(response.error());
  auto body = backend::read_body_capped(*response, kDisplaySourceLimit);
  if (!body) return fail(body.error());
  auto copy = display_copy_task(std::move(*body), root, media, edge);
  if (!copy) return fail(copy.error());
  return ok(serialize_display_copy(*copy));
}
ipc::Outcome native_media_peaks(ipc::Call& call) {
  const std::string& media = call.args().text(key::key);
  if (!is_media_key(media)) return fail(ErrorCode::invalid_key, "not a media key");
  auto service = native_media_state(call.app());
  if (!service) return fail(service.error());
  const auto path = peaks_path((*service)->root, media);
  std::optional<host::Bytes> bytes;
  try {
    bytes = core::Runtime::global().run_blocking([&] { return core::read_file_bytes(path); });
  } catch (const std::exception&) {
  }
  if (!bytes) return fail(ErrorCode::not_found, "no peaks for this media");
  return ipc::ok_bytes(std::move(*bytes));
}

ipc::Outcome native_media_clear(ipc::Call& call) {
  auto service = native_media_state(call.app());
  if (!service) return fail(service.error());
  MediaClearResult result;
  try {
    result = clear_media_cache_task(std::move(*service));
  } catch (const std::exception&) {
    return fail(ErrorCode::io, "clearing was interrupted");
  }
  return ok(serialize_media_clear_result(result));
}

ipc::Outcome native_media_cancel(ipc::Call& call) {
  auto service = native_media_state(call.app());
  if (!service) return fail(service.error());
  if (auto r = cancel_media(**service, call.args().optional_text(key::url)); !r) {
    return fail(r.error());
  }
  return ok();
}

ipc::Outcome native_media_overview(ipc::Call& call) {
  auto service = native_media_state(call.app());
  if (!service) return fail(service.error());
  return ok(serialize_media_overview(media_overview(**service)));
}

ipc::Outcome native_media_settings_set(ipc::Call& call) {
  const Settings& asked = call.args().record<Settings>(key::settings);
  auto service = native_media_state(call.app());
  if (!service) return fail(service.error());
  const Settings stored{asked.proxies_enabled, clamp_max_cache_bytes(asked.max_cache_bytes)};

  // The file first: memory never holds values the file does not.
  const std::string text = settings_file_text(stored);
  if (auto saved = write_file_atomic(
          (*service)->settings_path,
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !saved) {
    return fail(ErrorCode::io, "settings could not be saved: " + saved.error());
  }

  bool proxies_switched_off = false;
  {
    auto settings = (*service)->settings.lock();
    if (!settings) return fail(ErrorCode::io, "settings unavailable");
    proxies_switched_off = (*settings)->proxies_enabled && !stored.proxies_enabled;
    **settings = stored;
  }
  if (proxies_switched_off) {
    if (auto assets = (*service)->assets.lock()) {
      for (auto& [key, entry] : **assets) {
        entry.proxy_wanted = false;
        if (entry.asset.proxy.is_queued_or_running()) {
          entry.restart_wanted = false;
          entry.cancel->store(true);
        }
      }
    }
  }

  auto again = native_media_state(call.app());
  if (!again) return fail(again.error());
  trim_native_media_cache_task(std::move(*again));
  return ok(serialize_media_settings(stored.max_cache_bytes, stored.proxies_enabled));
}

ipc::Outcome media_cache_get(ipc::Call& call) {
  auto allow = backend::media_host_allow_list(call.args().state<backend::ApiOrigins>(key::origins));
  if (!allow) return fail(allow.error());
  const std::string& url = call.args().text(key::url);
  auto parsed = backend::check_url_policy(*allow, url);
  if (!parsed) return fail(parsed.error());
  const auto& cache = call.app().folders().cache;
  if (!cache) return fail(ErrorCode::io, "no cache directory");
  const std::filesystem::path folder = *cache / kImageCacheFolder;
  const std::filesystem::path file = folder / image_cache_file_name(image_cache_key(*parsed));

  if (auto held = read_image_cache_file(file); held && !held->empty()) {
    return ipc::ok_bytes(std::move(*held));
  }
  auto response =
      backend::fetch_with_policy(*allow, url, kImageCacheItemLimit, is_image_content_type);
  if (!response) return fail(response.error());
  auto body = backend::read_body_capped(*response, kImageCacheItemLimit);
  if (!body) return fail(body.error());
  if (write_file_atomic(file, *body) && count_image_cache_store()) {
    core::Runtime::global().spawn_blocking([folder] { trim_media_cache(folder); });
  }
  return ipc::ok_bytes(std::move(*body));
}

namespace a = ipc::arg;
using ipc::ErrorForm;
using ipc::Runs;

constexpr ipc::ArgSpec kNativeMediaRequest[] = {a::state<backend::ApiOrigins>(key::origins),
                                                a::text(key::url), a::boolean(key::proxy)};
constexpr ipc::ArgSpec kNativeMediaImage[] = {
    a::state<backend::ApiOrigins>(key::origins), a::text(key::url),
    a::optional_record(key::max_edge, "u32", &read_max_edge_argument)};
constexpr ipc::ArgSpec kKey[] = {a::text(key::key)};
constexpr ipc::ArgSpec kOptionalUrl[] = {a::optional_text(key::url)};
constexpr ipc::ArgSpec kSettings[] = {
    a::record(key::settings, "Settings", &read_settings_argument)};
constexpr ipc::ArgSpec kOriginsUrl[] = {a::state<backend::ApiOrigins>(key::origins),
                                        a::text(key::url)};

constexpr Runs now = Runs::at_once;
constexpr Runs task = Runs::task;
constexpr ErrorForm record = ErrorForm::record;
constexpr ErrorForm coded = ErrorForm::coded_text;

}  // namespace

constinit const std::array<ipc::CommandSpec, kCommandCount> COMMANDS =
    std::to_array<ipc::CommandSpec>({
        // name, arguments, runs, owner, error form, body
        {"native_media_request", kNativeMediaRequest, task, 4, record, &native_media_request},
        {"native_media_image", kNativeMediaImage, task, 4, record, &native_media_image},
        {"native_media_peaks", kKey, task, 4, record, &native_media_peaks},
        {"native_media_clear", {}, task, 4, record, &native_media_clear},
        {"native_media_cancel", kOptionalUrl, now, 4, record, &native_media_cancel},
        {"native_media_overview", {}, now, 4, record, &native_media_overview},
        {"native_media_settings_set", kSettings, now, 4, record, &native_media_settings_set},
        {"media_cache_get", kOriginsUrl, task, 4, coded, &media_cache_get},
    });

}  // namespace velmo::native_media
