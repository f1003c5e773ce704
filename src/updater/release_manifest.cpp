/*
 * Turns the body of an update feed into a ReleaseManifest and picks a platform's package from it.
 * read_release_manifest parses the JSON, then read_manifest checks the fields in turn and stops at
 * the first error. Packages come either from the `platforms` table or from the top-level `url` and
 * `signature`; a manifest that was read has exactly one of the two forms set, and choose_package
 * relies on that. The parsed JSON is kept beside the typed fields.
 */
#include "updater/release_manifest.h"

namespace velmo::updater {

namespace {

using core::Json;

// read_manifest unpacks the members by position, so the order here and in its structured binding
// must change together. The same holds for the platform keys.
constexpr core::RecordKeys<7> kManifestKeys = {"version",   "name", "notes",    "pub_date",
                                               "platforms", "url",  "signature"};
constexpr core::RecordKeys<2> kPlatformKeys = {"url", "signature"};

// A missing member and a null both give no value, and any other type than a string is an error. An
// empty string counts as given.
std::expected<std::optional<std::string>, std::string> optional_text(const Json* member,
                                                                     std::string_view key) {
  if (member == nullptr || member->is_null()) return std::nullopt;
  if (!member->is_string()) {
    return std::unexpected("invalid type for `" + std::string(key) + "`, expected a string");
  }
  return member->get<std::string>();
}

// Reads exactly `n` decimal digits at `at`: "2024-05" with 5 and 2 gives 5. A text that is too
// short returns false, so callers may ask before they know the length. After false, `value` may
// hold a partial number and must not be used.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

// Goes through the text at fixed offsets up to the seconds, then moves `at` over the optional
// fraction and the offset. "2024-02-29T23:59:60.5+01:00" passes: the seconds end at 19, the
// fraction at 21 and the offset at 27, which is the length.
std::expected<void, std::string> check_rfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order of the tests matters: the length is compared before any character is read by index,
  // so a short text fails without a read past its end.
  if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day)) {
    return std::unexpected(std::string("invalid date"));
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return std::unexpected(std::string("month out of range"));
  // February 2024 and February 2000 get 29 days, February 1900 gets 28.
  const int days = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (day < 1 || day > days) return std::unexpected(std::string("day out of range"));
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
    return std::unexpected(std::string("missing time"));
  }
  if (!digits(s, 11, 2, hour) || s.size() < 19 || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::unexpected(std::string("invalid time"));
  }
  // 60 is a leap second.
  if (hour > 23 || minute > 59 || second > 60) {
    return std::unexpected(std::string("time out of range"));
  }
  std::size_t at = 19;
  // The fraction may have any number of digits but needs at least one, so "12:00:00.Z" is refused.
  if (at < s.size() && s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return std::unexpected(std::string("invalid fraction of a second"));
  }
  if (at == s.size()) return std::unexpected(std::string("missing time zone offset"));
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh = 0, om = 0;
    // The length test has to come before the look at the colon, since the text may end right after
    // the hour of the offset.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::unexpected(std::string("invalid time zone offset"));
    }
    // Six characters: the sign, two digits, the colon and two digits.
    at += 6;
  } else {
    return std::unexpected(std::string("invalid time zone offset"));
  }
  if (at != s.size()) return std::unexpected(std::string("trailing input"));
  return {};
}

namespace {

std::expected<ReleaseManifest, std::string> read_manifest(Json json) {
  if (!json.is_object())
    return std::unexpected(std::string("the updater response is not an object"));
  auto members = core::read_record(json, kManifestKeys);
  if (!members) return std::unexpected(std::move(members.error()));
  const auto [version_member, name, notes, pub_date, platforms, url, signature] = *members;
  ReleaseManifest out;

  // `name` stands in only when `version` is absent or null. A `version` of the wrong type is an
  // error and does not fall back.
  auto version = optional_text(version_member, "version");
  if (!version) return std::unexpected(version.error());
  if (!*version) {
    version = optional_text(name, "name");
    if (!version) return std::unexpected(version.error());
  }
  if (!*version) return std::unexpected(std::string("missing field `version`"));
  // Each leading "v" is dropped, so "v1.2.3" and "vv1.2.3" both read as 1.2.3. `text` is a view
  // into `version`, which must stay unchanged until the parse is done.
  std::string_view text = **version;
  while (text.starts_with('v')) text.remove_prefix(1);
  auto parsed = config::SemanticVersion::parse(text);
  if (!parsed) return std::unexpected("invalid value for `version`: " + parsed.error());
  out.version = std::move(*parsed);

  auto given_notes = optional_text(notes, "notes");
  if (!given_notes) return std::unexpected(given_notes.error());
  out.notes = std::move(*given_notes);
  auto date = optional_text(pub_date, "pub_date");
  if (!date) return std::unexpected(date.error());
  // The date is only validated; the manifest keeps it as the text that was sent.
  if (*date) {
    if (auto valid = check_rfc3339(**date); !valid) {
      return std::unexpected("invalid value for `pub_date`: " + valid.error());
    }
    out.pub_date = std::move(*date);
  }

  // Once `platforms` is given, the top-level `url` and `signature` are not looked at. An empty
  // object counts as given: the manifest reads well, but choose_package then finds nothing in it.
  if (platforms != nullptr && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return std::unexpected(std::string("invalid type for `platforms`, expected an object"));
    }
    out.platforms.emplace();
    for (const auto& [key, entry] : platforms->get_ref<const Json::object_t&>()) {
      // A malformed entry fails the whole manifest, even when it belongs to a platform that nobody
      // here asks for.
      auto package = core::read_record(entry, kPlatformKeys);
      if (!package) {
        if (!entry.is_object()) {
          return std::unexpected("invalid platform entry `" + key + "`, expected an object");
        }
        return std::unexpected("invalid platform entry `" + key + "`: " + package.error());
      }
      const auto [entry_url, entry_signature] = *package;
      auto package_url = optional_text(entry_url, "url");
      auto package_signature = optional_text(entry_signature, "signature");
      if (!package_url || !*package_url || !package_signature || !*package_signature) {
        return std::unexpected("invalid platform entry `" + key +
                               "`: it needs the texts `url` and `signature`");
      }
      // Two entries of one platform would leave it open which package is meant.
      if (!out.platforms
               ->emplace(key, PackageRef{std::move(**package_url), std::move(**package_signature)})
               .second) {
        return std::unexpected("duplicate field `" + key + "`");
      }
    }
  } else {
    auto package_url = optional_text(url, "url");
    if (!package_url) return std::unexpected(package_url.error());
    if (!*package_url)
      return std::unexpected(std::string("the `url` field was not set on the updater response"));
    auto package_signature = optional_text(signature, "signature");
    if (!package_signature) return std::unexpected(package_signature.error());
    if (!*package_signature) {
      return std::unexpected(
          std::string("the `signature` field was not set on the updater response"));
    }
    out.package = PackageRef{std::move(**package_url), std::move(**package_signature)};
  }
  // Moved last, because the members read above point into `json`.
  out.raw = std::move(json);
  return out;
}

}  // namespace

// Repeated keys are kept by the parse so that read_manifest can report a platform given twice. The
// flag in the error tells the two failures apart: true for a body that did not parse as JSON,
// false for JSON that is not a valid manifest.
std::expected<ReleaseManifest, ManifestError> read_release_manifest(std::string_view body) {
  // Bounded in depth, so the manifest kept for the page copies and writes within the stack.
  auto json = core::parse_json_strict(body, core::DuplicateKeys::keep);
  if (!json) return std::unexpected(ManifestError{true, core::to_string(json.error())});
  auto manifest = read_manifest(std::move(*json));
  if (!manifest) return std::unexpected(ManifestError{false, std::move(manifest.error())});
  return std::move(*manifest);
}

// `keys` is in order of preference: the first one found in the table wins, even if later ones are
// there too.
std::expected<PackageRef, std::string> choose_package(const ReleaseManifest& manifest,
                                                      std::span<const std::string> keys) {
  // Without a table the single package serves any platform and `keys` is ignored. The dereference
  // is valid because read_manifest sets `package` whenever it leaves `platforms` unset.
  if (!manifest.platforms) return *manifest.package;
  for (const auto& key : keys) {
    const auto it = manifest.platforms->find(key);
    if (it != manifest.platforms->end()) return it->second;
  }
  // A single key is named on its own, several are joined as "a, b". With no keys at all the list
  // in the message is empty.
  if (keys.size() == 1) {
    return std::unexpected("the platform `" + keys[0] +
                           "` was not found in the response `platforms` object");
  }
  std::string list;
  for (const auto& key : keys) list += (list.empty() ? "" : ", ") + key;
  return std::unexpected("None of the fallback platforms `[" + list +
                         "]` were found in the response `platforms` object");
}

}  // namespace velmo::updater
