#pragma once
// The application context: the compiled-in configuration that the host is built from.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/acl.h"
#include "config/csp.h"
#include "config/frontend_assets.h"
#include "config/semantic_version.h"
#include "config/version.h"
#include "config/window_config.h"
#include "core/json.h"
#include "host/application.h"
#include "url/url.h"

namespace velmo::config {

inline constexpr std::string_view kProductName = "Velmo";
inline constexpr std::string_view kIdentifier = "ai.tarnex.velmo";
inline constexpr std::string_view kPackageName = "velmo-desktop";

struct PackageIdentity {
  std::string name;
  SemanticVersion semantic_version;
  std::string_view authors = "Velmo";
  std::string_view description = "Velmo Desktop";
  std::string_view package_name = kPackageName;
};

struct SecuritySettings {
  ContentSecurityPolicy production_policy;
  ContentSecurityPolicy development_policy;
  bool lock_page_prototypes = false;
  PolicyEditsForbidden policy_edits_forbidden;
  bool local_file_scheme = false;
  std::vector<std::string> local_file_scheme_paths;
  std::string ipc_pattern = "brownfield";
  std::vector<std::string> capability_entries;
  std::optional<std::vector<std::pair<std::string, std::string>>> extra_response_headers;
};

struct BuildSettings {
  std::optional<url::Url> dev_server_url;
  std::string frontend_folder;
};

// Packaging settings, carried unchanged; the Linux packages are made by the build (CPack).
struct BundleSettings {
  bool active = true;
  std::string targets = "all";
  bool create_updater_artifacts = false;
  std::vector<std::string> icon_files;
  std::string rpm_release = "1";
  std::uint32_t rpm_epoch = 0;
  std::string macos_minimum_system_version = "10.13";
  bool macos_hardened_runtime = true;
  std::string ios_minimum_system_version = "14.0";
  std::uint32_t android_min_sdk_version = 24;
};

using PluginSettings = std::unordered_map<std::string, core::Json>;

// The plug-in entries compiled into the program (deep links, the updater's feeds and key).
PluginSettings builtin_plugin_settings();

struct ApplicationConfig {
  std::string product_name;
  std::string app_version;
  std::string app_identifier;
  std::vector<WindowConfig> window_configs;
  SecuritySettings security;
  bool use_private_macos_interfaces = false;
  bool inject_global_api = false;
  bool set_gtk_app_id = false;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugin_settings;
};

struct ApplicationContext {
  ApplicationConfig config;
  PackageIdentity package;
  std::optional<std::vector<std::uint8_t>> application_icon;
  std::optional<host::Icon> default_window_icon;
  std::optional<host::Icon> tray_icon_image;
  AccessTables access;
  FrontendAssets assets;
  std::optional<std::vector<std::string>> page_plugin_scripts;
  // What the host takes from the above to create the application.
  host::HostConfig host;
};
using AppContext = ApplicationContext;

// The texts that the build parses; a test may hand in others to see the build fail.
struct ContextConstants {
  std::string_view app_version = kProgramVersion;
  std::string_view dev_server_url = "http://localhost:1420/";
  std::string_view window_pattern = kOwnCommandWindow;
};

// The window "main" starts at the embedded page, which the host serves from `assets`.
std::expected<ApplicationContext, std::string> generate_app_context(FrontendAssets assets);
std::expected<ApplicationContext, std::string> generate_app_context_from(
    FrontendAssets assets, const ContextConstants& texts);

// The window icon's pixels, 32 x 32 RGBA.
const host::Icon& default_window_icon();

// The plug-in settings as read at build: the deep-link schemes, and the updater's endpoints
// (https only) with its 152-character key. A message naming "plugins.<name>" when not.
std::expected<std::vector<std::string>, std::string> deep_link_schemes(const PluginSettings& s);
std::expected<void, std::string> check_updater_settings(const PluginSettings& s);

}  // namespace velmo::config
