#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velmo::url::test {

using velmo::core::Json;

// The URL suite is kept in the repository, so a missing file is a failure.
inline std::string suite_dir() {
  return std::string(VELMO_SOURCE_DIR) + "/tests/data/url";
}

// Reads one of the suite's JSON files; records a fatal failure and returns null when it cannot.
Json load_suite_file(std::string_view name);

// A case that cannot pass with Debian 12's ICU 72 (UTS #46 data of Unicode 15.0; the suite follows
// Unicode 16.0). `icu72_host` is what this build yields instead (std::nullopt: the URL fails), so
// the case still guards against other regressions.
struct KnownException {
  std::string_view input;
  std::optional<std::string_view> icu72_host;
  std::string_view reason;
};

// toascii.json cases, by input (the URL tried is "https://" + input + "/x").
inline constexpr KnownException kToAsciiExceptions[] = {
    {"look\u180Eout.net", std::nullopt,
     "U+180E MONGOLIAN VOWEL SEPARATOR: disallowed in ICU 72's table, ignored since Unicode 16.0"},
    {"look\u206Bout.net", std::nullopt,
     "U+206B ACTIVATE SYMMETRIC SWAPPING: disallowed in ICU 72's table, ignored since Unicode "
     "16.0"},
    {"\u04C0.com", std::nullopt,
     "U+04C0 CYRILLIC LETTER PALOCHKA: disallowed in ICU 72's table, mapped to U+04CF since "
     "Unicode 16.0"},
    {"\U0002F868.com", std::nullopt,
     "U+2F868 CJK COMPATIBILITY IDEOGRAPH-2F868: disallowed in ICU 72's table, mapped to U+36FC "
     "since Unicode 16.0"},
    {"\u2183.com", std::nullopt,
     "U+2183 ROMAN NUMERAL REVERSED ONE HUNDRED: disallowed in ICU 72's table, mapped to U+2184 "
     "since Unicode 16.0"},
    {"\u1E9E.com", "ss.com",
     "U+1E9E LATIN CAPITAL LETTER SHARP S: mapped to \"ss\" in ICU 72's table, to U+00DF since "
     "Unicode 16.0"},
    {"\u1E9E.foo.com", "ss.foo.com",
     "U+1E9E LATIN CAPITAL LETTER SHARP S: mapped to \"ss\" in ICU 72's table, to U+00DF since "
     "Unicode 16.0"},
};

// urltestdata.json has no such cases: every one of them passes with ICU 72.

const KnownException* find_toascii_exception(std::string_view input);

}  // namespace velmo::url::test
