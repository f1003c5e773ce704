#pragma once
// The release manifest a feed answers, read by the updater's rules, and the choice of package.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/semantic_version.h"
#include "core/json.h"

namespace velmo::updater {

struct PackageRef {
  std::string url;
  std::string signature;  // Base64 of a minisign signature file
};

struct ReleaseManifest {
  config::SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Present when the manifest has "platforms"; then `url` and `signature` are not used.
  std::optional<std::map<std::string, PackageRef, std::less<>>> platforms;
  std::optional<PackageRef> package;
  core::Json raw;
};

// Why a feed's body gave no manifest. A body that is no JSON text (nested past the reader's
// bound, or with anything after the value, a NUL byte included) fails the whole check; any other
// fault is the endpoint's, and the check goes on with the next one.
struct ManifestError {
  bool not_json = false;
  std::string message;
};

// The body of a feed's answer, read through the core's bounded reader. Keys it does not name are
// ignored; one it names that occurs twice is a fault.
std::expected<ReleaseManifest, ManifestError> read_release_manifest(std::string_view body);

// RFC 3339 date-time ("2026-01-02T03:04:05Z", fractions and offsets allowed); the error gives
// the reason.
std::expected<void, std::string> check_rfc3339(std::string_view text);

// The entry of the first key present in "platforms", else the manifest's own package.
std::expected<PackageRef, std::string> choose_package(const ReleaseManifest& manifest,
                                                      std::span<const std::string> keys);

}  // namespace velmo::updater
