// Release manifests from the feeds, read as the check reads a body: reading never throws or runs
// out of stack; an accepted body is one JSON text, its manifest has a version that writes and
// reads back equal, a date that passes its own check again, and the package chosen is one the
// manifest holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "fuzz_check.h"
#include "updater/release_manifest.h"
#include "updater/updater.h"

namespace {

using namespace velmo::updater;
using velmo::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = velmo::config::SemanticVersion::parse(text)) {
    const auto again = velmo::config::SemanticVersion::parse(v->to_string());
    check(again && again->to_string() == v->to_string() && (*again <=> *v) == 0,
          "a version reads back", v->to_string());
  }
  const auto manifest = read_release_manifest(text);
  if (!manifest) return 0;
  check(velmo::core::parse_json_strict(text, velmo::core::DuplicateKeys::keep).has_value(),
        "an accepted body is one JSON text");
  const std::string version = manifest->version.to_string();
  const auto again = velmo::config::SemanticVersion::parse(version);
  check(again && again->to_string() == version, "the version reads back", version);
  if (manifest->pub_date)
    check(check_rfc3339(*manifest->pub_date).has_value(), "the date is valid");
  check(manifest->platforms.has_value() != manifest->package.has_value(),
        "either platforms or one package");
  const auto keys = platform_keys(kTarget);
  const auto package = choose_package(*manifest, keys);
  if (!manifest->platforms) {
    check(package && package->url == manifest->package->url, "the manifest's own package");
  } else if (package) {
    bool held = false;
    for (const auto& [key, entry] : *manifest->platforms) {
      held = held || ((key == keys[0] || key == keys[1]) && entry.url == package->url &&
                      entry.signature == package->signature);
    }
    check(held, "the package is one of the platform keys' entries");
  }
  return 0;
}
