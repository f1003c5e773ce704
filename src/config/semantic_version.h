#pragma once
// Semantic Versioning 2.0.0: the strict grammar and its precedence order.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmo::config {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;     // dot-separated identifiers, "" when none
  std::string build_metadata;  // "" when none; ignored by the order

  static std::expected<SemanticVersion, std::string> parse(std::string_view text);
  std::string to_string() const;

  // Precedence: numbers, then a release above its pre-releases, then identifier by identifier.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

}  // namespace velmo::config
