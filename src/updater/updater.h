#pragma once
// The self-updater: asks the release feeds in order, reads the manifest, downloads the chosen
// package and verifies it against the configured minisign key.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/api_request.h"
#include "core/json.h"
#include "core/unique_fd.h"
#include "updater/minisign.h"
#include "updater/release_manifest.h"

namespace velmo::updater {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // URL templates, asked in this order
  std::string pubkey;                  // Base64 of a minisign public-key file
};

// Reads the "updater" plug-in entry ({"endpoints": […], "pubkey": "…"}); errors name it as
// "plugins.updater". Every endpoint must be https.
std::expected<UpdaterSettings, std::string> read_updater_settings(const core::Json& entry);

// What this build is and runs on.
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kBundleType = "deb";

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// A release manifest is small: a larger answer is refused, announced or sent.
inline constexpr std::uint64_t kMaxManifest = std::uint64_t{1} << 20;

struct CheckOptions {
  HeaderPairs headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> target;
  bool allow_downgrades = false;
  // The manifest's size, its head's wait and the longest pause in its body, as the API's own
  // requests have them.
  backend::ApiAnswerLimits limits{.max_body = kMaxManifest};
};

struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  core::Json raw_json;
  PackageRef package;
};

// The URL of one endpoint for this check: placeholders replaced (their percent-encoded forms
// first), the version percent-encoded for controls, DEL, bytes above 127 and "+".
std::string endpoint_url(std::string_view tmpl, std::string_view target,
                         std::string_view current_version);

// The platform keys tried, in order.
std::vector<std::string> platform_keys(std::string_view target);

// Null when no update is offered.
std::expected<std::optional<Update>, std::string> check_for_update(const UpdaterSettings& settings,
                                                                   std::string_view current_version,
                                                                   const CheckOptions& options);

// The longest a package peer may keep the download waiting for its next byte.
inline constexpr std::chrono::milliseconds kPackageIdleLimit = std::chrono::seconds(30);

struct DownloadOptions {
  HeaderPairs headers;
  std::optional<std::chrono::milliseconds> timeout;
  // From sending to the head, and between two pieces of the body.
  std::chrono::milliseconds idle_timeout = kPackageIdleLimit;
};

// The channel messages of a download: {"event":"Started","data":{"contentLength":…}} once,
// {"event":"Progress","data":{"chunkLength":…}} per chunk, {"event":"Finished"} at the end.
using DownloadEvents = std::function<void(const core::Json& message)>;

// A downloaded package: a file of mode 0600 without a name, in the folder it was downloaded to,
// so that it is gone once its descriptor is closed or the process ends, however it ends.
struct PackageFile {
  core::UniqueFd fd;
  std::uint64_t size = 0;
};

// The package, streamed into a file in `folder` (made with mode 0700 when missing) while it is
// hashed, and verified against the key of `settings`. A signature that is unreadable or made
// with another key, and a package URL that is not https, are refused before the package is
// asked for.
std::expected<PackageFile, std::string> download_update(const UpdaterSettings& settings,
                                                        const Update& update,
                                                        const DownloadOptions& options,
                                                        const DownloadEvents& on_event,
                                                        const std::filesystem::path& folder);

struct SigningKey {
  MinisignPublicKey key;
  MinisignSignature signature;
};

// The configured key and a package's signature, read from their Base64 texts.
std::expected<SigningKey, std::string> read_signing(std::string_view pubkey_b64,
                                                    std::string_view signature_b64);

// Hands a verified package to the system's installer: not possible here (see the error).
std::expected<void, std::string> install_package(const PackageFile& package);

}  // namespace velmo::updater
