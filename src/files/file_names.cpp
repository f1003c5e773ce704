/*
 * Turns names proposed by the page into names the file system can take. decode_file_name_header
 * undoes the percent-encoding, and clean_file_name reduces any proposal to one name in steps that
 * build on each other: valid UTF-8, last path segment, replacement, trimming, then the length
 * cuts. The text is split into code points that remember their bytes, so that limits can be
 * counted in characters and in bytes. No state is kept between calls.
 */
#include "files/file_names.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <span>
#include <vector>

#include "core/text.h"

namespace velmo::files {

namespace {

// The byte of two hexadecimal digits; no sign, prefix or single digit.
std::optional<char> hex_byte(std::string_view digits) {
  unsigned value = 0;
  const char* last = digits.data() + digits.size();
  const auto [end, error] = std::from_chars(digits.data(), last, value, 16);
  // Each test catches a different case: "4G" parses as 4 but stops before the "G", and an escape
  // cut off at the end of the text has too few digits.
  if (error != std::errc() || end != last || digits.size() != 2) {
    return std::nullopt;
  }
  return static_cast<char>(value);
}

// One code point and its UTF-8 bytes, so that cuts fall on character boundaries.
struct Character {
  char32_t code;
  // A view into the text given to characters(), which must outlive it unchanged.
  std::string_view bytes;
};

std::size_t sequence_length(unsigned char lead) {
  // The leading bits give the length: 110 means two bytes, 1110 three, and the rest is taken as
  // four. This holds only for the first byte of a valid sequence.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

// `text` must be valid UTF-8.
std::vector<Character> characters(std::string_view text) {
  std::vector<Character> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = sequence_length(lead);
    // The mask keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. C3 A9 gives 3, then 3 * 64 + 41 = 233, which is U+00E9.
    char32_t code = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back({code, text.substr(i, n)});
    i += n;
  }
  return out;
}

bool is_replaced(char32_t c) {
  // The separators "/" and "\" are not listed, because clean_file_name has already cut at the last
  // of them.
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

bool is_trimmed(char32_t c) {
  // Dots are trimmed at both ends, so ".." is left empty and ends as the fallback name.
  return c == '.' || core::is_white_space(c);
}

bool is_reserved_device_name(std::string_view head) {
  const std::string lower = core::ascii_lowercase(head);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  // Windows reserves these names with the digits 1 to 9; "com0" and "com10" pass.
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '1' && lower[3] <= '9';
}

std::size_t byte_count(std::span<const Character> chars) {
  std::size_t n = 0;
  for (const auto& c : chars) n += c.bytes.size();
  return n;
}

// Counted without the "_" put before a device name, which is why a result may have 181 characters.
// The byte limit does include it.
constexpr std::size_t kMaxNameCharacters = 180;
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxExtensionCharacters = 16;

}  // namespace

bool is_header_text(std::string_view value) {
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7E.
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::string decode_file_name_header(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    // A "%" as the last byte gives an empty piece here, not an exception, and so the fallback
    // name.
    const auto byte = hex_byte(value.substr(i + 1, 2));
    if (!byte) return std::string(core::kFallbackName);
    out.push_back(*byte);
    i += 2;
  }
  // Checked on the whole result, since one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!core::is_valid_utf8(out)) return std::string(core::kFallbackName);
  return out;
}

std::string clean_file_name(std::string_view proposed) {
  const std::string text = core::utf8_lossy(proposed);
  std::string_view segment = text;
  if (const auto cut = segment.find_last_of("/\\"); cut != std::string_view::npos) {
    segment.remove_prefix(cut + 1);
  }

  // Replaced characters become "_" before trimming, so a leading tab stays as "_".
  std::string replaced;
  replaced.reserve(segment.size());
  for (const Character& c : characters(segment)) {
    if (is_replaced(c.code)) {
      replaced.push_back('_');
    } else {
      replaced.append(c.bytes);
    }
  }
  // Split again because the views must point into `replaced`, which may not change from here on.
  // The characters lie side by side in it, and `head` below relies on that.
  std::vector<Character> name = characters(replaced);
  const auto first = std::find_if_not(name.begin(), name.end(),
                                      [](const Character& c) { return is_trimmed(c.code); });
  // The backward search stops at `first`, so a name of nothing but dots and spaces gives an empty
  // range.
  const auto last = std::find_if_not(name.rbegin(), std::make_reverse_iterator(first),
                                     [](const Character& c) { return is_trimmed(c.code); });
  std::vector<Character> trimmed(first, last.base());
  if (trimmed.empty()) return std::string(core::kFallbackName);

  // A long tail after the last dot is no extension; it stays in the stem.
  std::size_t stem_size = trimmed.size();
  const auto dot = std::find_if(trimmed.rbegin(), trimmed.rend(),
                                [](const Character& c) { return c.code == '.'; });
  if (dot != trimmed.rend()) {
    const auto dot_index = static_cast<std::size_t>(trimmed.rend() - dot - 1);
    // In "a.png" the dot has index 1 and 3 characters follow, so the stem has size 1. After
    // trimming, the name neither starts nor ends with a dot, so stem and extension are both
    // non-empty.
    if (trimmed.size() - dot_index - 1 <= kMaxExtensionCharacters) stem_size = dot_index;
  }
  const std::span<const Character> suffix(trimmed.data() + stem_size, trimmed.size() - stem_size);
  // The suffix has at most 17 characters, dot included, so the subtraction cannot wrap. A stem of
  // 300 before ".png" keeps 176.
  std::size_t keep = std::min(stem_size, kMaxNameCharacters - suffix.size());

  std::string_view head;
  {
    const std::span<const Character> stem(trimmed.data(), keep);
    const auto head_end =
        std::find_if(stem.begin(), stem.end(), [](const Character& c) { return c.code == '.'; });
    head = std::string_view(trimmed.front().bytes.data(),
                            byte_count(std::span(stem.begin(), head_end)));
  }
  // The test looks only as far as the stem's first dot, as Windows does: "con.tar.gz" becomes
  // "_con.tar.gz".
  const std::string prefix = is_reserved_device_name(head) ? "_" : "";

  // Linux names are limited in bytes: cut the stem further, on a character boundary.
  const std::size_t fixed = prefix.size() + byte_count(suffix);
  while (keep > 1 && fixed + byte_count(std::span(trimmed.data(), keep)) > kMaxNameBytes) --keep;

  // A hundred three-byte characters before ".png" are cut to 65 by now, 199 bytes in all. One stem
  // character is left in every case.
  std::string out = prefix;
  for (std::size_t i = 0; i < keep; ++i) out.append(trimmed[i].bytes);
  for (const Character& c : suffix) out.append(c.bytes);
  return out;
}

std::optional<std::string> lowercase_extension(const std::filesystem::path& path) {
  const auto name = core::last_normal_component(path.native());
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // Only the last dot counts, so "a.tar.GZ" gives "gz", while ".profile" has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name->substr(dot + 1);
  if (!core::is_valid_utf8(extension)) return std::nullopt;
  return core::ascii_lowercase(extension);
}

}  // namespace velmo::files
