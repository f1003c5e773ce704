#pragma once
// Semantic Versioning 2.0.0: parsing and precedence. Build metadata is kept but never ranks.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;

  std::string to_string() const;
};

// The whole text must be one version ("1.2.3-rc.1+b5"); the error says what is wrong.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: major, minor, patch, then pre-release (none ranks above any).
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace velmo::updater
