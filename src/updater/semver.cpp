/*
 * Turns version text into a SemVer, writes one back as text and ranks two of them. Parsing cuts
 * the text from its right end inwards: build metadata first, then the pre-release, then the three
 * numbers, and the first fault found ends it with a message. The ranking relies on what the parser
 * enforces: numeric pre-release identifiers carry no leading zeros, so they can be compared as
 * text however long they are.
 */
#include "updater/semver.h"

#include <algorithm>
#include <charconv>

namespace velmo::updater {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// The digit check comes first, so what from_chars can still refuse is a value past 64 bits:
// 18446744073709551615 is read, 18446744073709551616 is "too large". `what` only names the part in
// the message.
std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view what) {
  if (part.empty() || !all_digits(part)) {
    return std::unexpected(std::string(what) + " version is not a number");
  }
  // A lone "0" is a valid number; "01" is not.
  if (part.size() > 1 && part[0] == '0') {
    return std::unexpected(std::string(what) + " version has a leading zero");
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) {
    return std::unexpected(std::string(what) + " version is too large");
  }
  return value;
}

// Splits at dots and checks each piece: "rc.1" gives "rc" and "1". After a dot the loop always
// takes another piece, so "", "a..b" and "a." fail as an empty identifier. `numeric_rule` is set
// for the pre-release only, so build metadata may hold "001".
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text,
                                                                 bool numeric_rule,
                                                                 std::string_view what) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::unexpected("empty identifier in " + std::string(what));
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return std::unexpected("invalid character in " + std::string(what));
    }
    // Refuses "01" but keeps "0" and "0a", which is not a number.
    if (numeric_rule && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return std::unexpected("numeric identifier with a leading zero in " + std::string(what));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numeric identifiers rank below those with a letter or hyphen. Two numbers are compared without
// converting them, so none can overflow: "9" is below "10" because it is shorter.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // No leading zeros, so a longer number is a larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

// The first identifier of each list brings its "-" or "+", later ones a dot, so an empty list adds
// nothing.
std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i ? "." : "-") + pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
  return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty version"));
  SemVer v;
  std::string_view core = text;
  // Build metadata is cut off before the search for "-", because it may contain one: "1.0.0+a-b"
  // has no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(core.substr(plus + 1), false, "build metadata");
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(core.substr(dash + 1), true, "pre-release version");
    if (!pre) return std::unexpected(pre.error());
    v.pre_release = std::move(*pre);
    core = core.substr(0, dash);
  }
  const auto dot1 = core.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || core.find('.', dot2 + 1) != std::string_view::npos) {
    return std::unexpected(std::string("expected a version of three numbers, as 1.2.3"));
  }
  auto major = number(core.substr(0, dot1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = number(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(core.substr(dot2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With equal numbers, the release outranks its pre-releases: 1.0.0 is above 1.0.0-rc.1.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // When the shared identifiers are equal, the longer list wins: "alpha" is below "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace velmo::updater
