/*
 * Binds command names to the media engine: the table at the end gives the argument specs, the way
 * of running, the error form and the body for each name. A body reads its arguments through the
 * shared keys, calls into the engine with call.app() or the service found there, and moves an
 * error into fail. A good result goes back as serialized JSON, as raw bytes or as a bare ok. The
 * bodies keep no state between calls. The table is built at compile time and reaches other files
 * through COMMANDS.
 */
#include "native_media/commands.h"

#include <array>

#include "backend/api_origins.h"
#include "native_media/cache_trim.h"
#include "native_media/images/image_proxy.h"
#include "native_media/images/remote_image_cache.h"
#include "native_media/media_jobs.h"
#include "native_media/media_requests.h"
#include "native_media/media_service.h"
#include "native_media/media_settings.h"

namespace velmo::native_media {

namespace {

using ipc::fail;
using ipc::ok;

namespace key {
// Both the argument specs and the bodies use these constants, so a key changed here changes in the
// declaration and in the lookup together.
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
  if (!asset) return fail(std::move(asset.error()));
  return ok(serialize_media_asset(*asset));
}

ipc::Outcome native_media_image(ipc::Call& call) {
  const auto& args = call.args();
  auto copy =
      display_copy_of(call.app(), args.state<backend::ApiOrigins>(key::origins),
                      args.text(key::url), args.optional_record<std::uint32_t>(key::max_edge));
  if (!copy) return fail(std::move(copy.error()));
  return ok(serialize_display_copy(*copy));
}

ipc::Outcome native_media_peaks(ipc::Call& call) {
  auto bytes = read_media_peaks(call.app(), call.args().text(key::key));
  if (!bytes) return fail(std::move(bytes.error()));
  // The peaks leave as raw bytes rather than JSON, so the caller has to read this answer
  // differently from that of native_media_request.
  return ipc::ok_bytes(std::move(*bytes));
}

ipc::Outcome native_media_clear(ipc::Call& call) {
  auto cleared = clear_media_cache(call.app());
  if (!cleared) return fail(std::move(cleared.error()));
  return ok(serialize_media_clear_result(*cleared));
}

ipc::Outcome native_media_cancel(ipc::Call& call) {
  auto service = media_service(call.app());
  if (!service) return fail(std::move(service.error()));
  // The url may be absent and is handed on as it came, so cancel_media decides what a call without
  // one covers.
  if (auto cancelled = cancel_media(**service, call.args().optional_text(key::url)); !cancelled) {
    return fail(std::move(cancelled.error()));
  }
  return ok();
}

ipc::Outcome native_media_overview(ipc::Call& call) {
  auto service = media_service(call.app());
  if (!service) return fail(std::move(service.error()));
  return ok(serialize_media_overview(media_overview(**service)));
}

ipc::Outcome native_media_settings_set(ipc::Call& call) {
  auto stored = change_media_settings(call.app(), call.args().record<Settings>(key::settings));
  if (!stored) return fail(std::move(stored.error()));
  // The answer is built from what change_media_settings returned, not from the argument, so the
  // caller sees the values that were stored.
  return ok(serialize_media_settings(stored->max_cache_bytes, stored->proxies_enabled));
}

ipc::Outcome media_cache_get(ipc::Call& call) {
  // The allow list comes from the origins first; when it cannot be made the command ends here and
  // the image cache is not asked.
  auto allow = backend::media_host_allow_list(call.args().state<backend::ApiOrigins>(key::origins));
  if (!allow) return fail(std::move(allow.error()));
  auto image = cached_remote_image(call.app().runtime(), *allow, call.app().folders().cache,
                                   call.args().text(key::url));
  if (!image) return fail(std::move(image.error()));
  return ipc::ok_bytes(std::move(*image));
}

namespace a = ipc::arg;

// Each spec has to agree in key and kind with the accessor its body uses: key::proxy is declared
// boolean here and read with args.boolean above.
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

// The short words of the runs and error forms stay inside the rows.
consteval auto native_media_rows() {
  using enum ipc::Runs;
  using enum ipc::ErrorForm;
  // Work marked task includes requests, decoding and clearing; cancel, overview and settings run
  // at_once. Only media_cache_get reports errors as coded_text, so moving a row's error form
  // changes what its caller must parse.
  return std::to_array<ipc::CommandSpec>({
      // name, arguments, runs, error form, body
      {"native_media_request", kNativeMediaRequest, task, record, &native_media_request},
      {"native_media_image", kNativeMediaImage, task, record, &native_media_image},
      {"native_media_peaks", kKey, task, record, &native_media_peaks},
      {"native_media_clear", {}, task, record, &native_media_clear},
      {"native_media_cancel", kOptionalUrl, at_once, record, &native_media_cancel},
      {"native_media_overview", {}, at_once, record, &native_media_overview},
      {"native_media_settings_set", kSettings, at_once, record, &native_media_settings_set},
      {"media_cache_get", kOriginsUrl, task, coded_text, &media_cache_get},
  });
}

// COMMANDS is a span over this array and owns nothing, so the array needs static storage.
constexpr auto kRows = native_media_rows();

}  // namespace

// constinit has the span ready before dynamic initialisation starts, so a static initialiser in
// another file can already read it.
constinit const std::span<const ipc::CommandSpec> COMMANDS = kRows;

}  // namespace velmo::native_media
