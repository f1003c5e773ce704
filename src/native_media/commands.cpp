#include "native_media/commands.h"

#include <fstream>
#include <iterator>
#include <span>

#include "backend/api_origins.h"
#include "core/runtime.h"
#include "native_media/media_jobs.h"

#include "native_media/cache_trim.h"
#include "native_media/media_requests.h"
#include "native_media/media_service.h"
#include "native_media/media_settings.h"

namespace velmo::native_media {

using ipc::ErrorCode;
using ipc::fail;
using ipc::ok;

ipc::Outcome native_media_request(ipc::Call& call) {
  const auto& args = call.args();
  auto asset = request_media(args.state<backend::ApiOrigins>("origins"), call.app(),
                             args.text("url"), args.boolean("proxy"));
  if (!asset) return fail(asset.error());
  return ok(serialize_media_asset(*asset));
}
ipc::Outcome native_media_image(ipc::Call& call) {
  return ipc::not_built_yet(call);
}
ipc::Outcome native_media_peaks(ipc::Call& call) {
  const std::string& key = call.args().text("key");
  if (!is_media_key(key)) return fail(ErrorCode::invalid_key, "not a media key");
  auto service = native_media_state(call.app());
  if (!service) return fail(service.error());
  const auto path = peaks_path((*service)->root, key);
  std::optional<host::Bytes> bytes;
  try {
    bytes = core::Runtime::global().run_blocking([&]() -> std::optional<host::Bytes> {
      std::ifstream in(path, std::ios::binary);
      if (!in) return std::nullopt;
      host::Bytes read{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (in.bad()) return std::nullopt;
      return read;
    });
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
  if (auto r = cancel_media(**service, call.args().optional_text("url")); !r) {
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
  const Settings& asked = call.args().record<Settings>("settings");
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
        if (entry.asset.proxy.is_queued_or_running()) entry.cancel->store(true);
      }
    }
  }

  auto again = native_media_state(call.app());
  if (!again) return fail(again.error());
  trim_native_media_cache_task(std::move(*again));
  return ok(serialize_media_settings(stored.max_cache_bytes, stored.proxies_enabled));
}

ipc::Outcome media_cache_get(ipc::Call& call) {
  return ipc::not_built_yet(call);
}

}  // namespace velmo::native_media
