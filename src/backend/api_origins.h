#pragma once
// The configured API origins and media hosts, and how the page describes itself.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/url_policy.h"
#include "config/version.h"
#include "core/poisonable_mutex.h"
#include "core/runtime.h"
#include "ipc/command_error.h"
#include "url/url.h"

namespace velmo::backend {

struct ClientContext {
  std::string surface;
  std::string platform;
  std::string version;
  std::vector<std::string> capabilities;  // sorted by bytes, no duplicates
  std::optional<std::string> ui;

  bool operator==(const ClientContext&) const = default;
};

ClientContext default_client_context();

struct ApiOriginsRecord {
  std::vector<std::string> origins;      // ASCII origins, in the page's order
  std::vector<std::string> media_hosts;  // lower-case DNS names, in the page's order
  ClientContext context;
  bool origins_configured = false;
  bool media_hosts_configured = false;
};

// Managed state: one lock around one record, held only for work in memory.
struct ApiOrigins {
  static constexpr std::string_view kStateName = "ApiOrigins";
  explicit ApiOrigins(ClientContext context)
      : record(ApiOriginsRecord{{}, {}, std::move(context)}) {}
  core::PoisonableMutex<ApiOriginsRecord> record;
};

inline constexpr std::string_view kApiOriginsBusy = "API origins are busy";

// The page's description; a field left out takes its default.
struct ClientContextFields {
  std::optional<std::string> surface{};
  std::optional<std::string> platform{};
  std::optional<std::string> version{};
  std::optional<std::vector<std::string>> capabilities{};
  std::optional<std::string> ui{};
};

// Checks every field (surface, platform, version, capabilities, ui; the first failure wins) and
// replaces the stored context as a whole.
std::expected<void, ipc::CommandError> apply_client_context(ApiOrigins& state,
                                                            ClientContextFields fields);

// Stores the origins and media hosts once per run (only the identical lists are accepted again)
// and answers the health URLs of the stored origins. Failures are the page's texts.
std::expected<std::vector<std::string>, std::string> apply_api_origins(
    ApiOrigins& state, const std::vector<std::string>& origins,
    const std::optional<std::vector<std::string>>& media_hosts);

// The health URLs that no warm-up of this process has taken yet; they are taken now.
std::vector<std::string> unwarmed_health_urls(const std::vector<std::string>& health_urls);

// One GET per URL in turn on the API client, each given up after 4 s; outcomes are discarded.
void warm_api_origins(const std::vector<std::string>& health_urls);

// Applies the origins and media hosts, then warms, on the runtime, the origins no warm-up has
// taken yet. Failures are those of apply_api_origins.
std::expected<void, std::string> apply_and_warm_api_origins(
    ApiOrigins& state, core::Runtime& runtime, const std::vector<std::string>& origins,
    const std::optional<std::vector<std::string>>& media_hosts);

// A plain copy of the record, read afterwards without any lock.
std::expected<ApiOriginsRecord, std::string> snapshot_api_origins(ApiOrigins& state);

// The media policy: the configured origins, then the built-in host entries and the configured
// media hosts.
std::expected<HostAllowList, std::string> media_host_allow_list(ApiOrigins& state);

// The parsed URL when it is http(s) without credentials on a configured API origin.
std::optional<url::Url> allowed_api_url(const ApiOriginsRecord& record, std::string_view url_text);
bool is_allowed_api_origin(const ApiOriginsRecord& record, std::string_view url_text);

}  // namespace velmo::backend
