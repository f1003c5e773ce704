// The media scheme: a Range value against any file length gives either no range or one within
// the file of at most 4 MiB. Requests against a small cache ("<path>\n<range value>") only ever
// answer bytes of a file of the cache's own folders, exactly those the answer's headers name.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "native_media/cache_paths.h"
#include "native_media/media_routes.h"
#include "native_media/scheme_server.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velmo::native_media;
using velmo::fuzz::check;

const std::string kKey(64, 'a');

// The map holds the expected bytes of each file that may be answered. The folder named like a
// display copy and secret.mp4 are on disk but not in the map, so an answer from either fails the
// lookup in check_serve.
struct Cache {
  Cache() {
    // Each file's bytes are its own, so a body tells which file answered.
    add(sprite_path(dir.path(), kKey), 300, 's');
    add(proxy_path(dir.path(), kKey), 5000, 'p');
    add(display_copy_path(dir.path(), kKey, 256, "png"), 1, 'i');
    add(display_copy_path(dir.path(), kKey, 512, "jpg"), 0, 'j');
    fs::create_directories(display_copy_path(dir.path(), kKey, 128, "jpg"));
    write(dir.path() / "secret.mp4", std::string(64, 'x'));
  }
  void add(const fs::path& file, std::size_t size, char tag) {
    std::string bytes(size, tag);
    // The bytes run through seven values from the tag, so 's' gives s to y and starts over. A part
    // taken from a wrong offset shows unless it is off by a multiple of seven.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(tag + i % 7);
    write(file, bytes);
    files[file] = bytes;
  }
  static void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  velmo::testing::TempDir dir{"velmo-fuzz-media"};
  std::map<fs::path, std::string> files;
};

const Cache& cache() {
  static const Cache c;
  return c;
}

void check_range(std::string_view value, std::uint64_t length) {
  const ParsedRange parsed = parse_media_range(value, length);
  if (parsed.outcome != RangeOutcome::range) return;
  const ByteRange r = parsed.range;
  check(r.start <= r.end && r.end < length, "a range lies within the file", value);
  // The end is inclusive, so the difference is one less than the byte count: 0 to 4194303 is
  // exactly 4 MiB and passes. The check before it rules out a start above the end, which would
  // wrap this subtraction.
  check(r.end - r.start < kMaxRangeAnswer, "a range is at most 4 MiB", value);
}

// Takes the first header whose name matches in exact case; nullopt tells a missing header from an
// empty value.
std::optional<std::string_view> header(const velmo::host::SchemeResponse& r, std::string_view n) {
  for (const auto& [name, value] : r.headers) {
    if (name == n) return value;
  }
  return std::nullopt;
}

// An empty range sends no Range header at all.
void check_serve(std::string_view path, std::string_view range) {
  const Cache& c = cache();
  velmo::host::Headers headers;
  if (!range.empty()) headers.emplace_back("Range", std::string(range));
  const auto r = serve_media_scheme(c.dir.path(), "GET", path, headers);
  if (r.status != 200 && r.status != 206) {
    check(r.body.empty(), "a refusal has no body");
    return;
  }
  const auto file = resolve_media_route(c.dir.path(), path);
  check(file.has_value(), "an answer is for a routed path", path);
  // Paths compare by their elements, not by the file they lead to, so a route that reached a cache
  // file through ".." would not be found here.
  const auto known = c.files.find(*file);
  check(known != c.files.end(), "an answer is a file of the cache", file->native());
  const std::string& bytes = known->second;
  const std::string body(r.body.begin(), r.body.end());
  // A missing header compares unequal to any text, so it fails here too.
  check(header(r, "Content-Length") == std::to_string(body.size()), "the length is the body's");
  if (r.status == 200) {
    check(body == bytes, "a whole answer is the whole file", file->native());
    return;
  }
  const auto content_range = header(r, "Content-Range");
  check(content_range.has_value(), "a part answer names its range");
  std::uint64_t start = 0, end = 0, total = 0;
  check(std::sscanf(std::string(*content_range).c_str(), "bytes %lu-%lu/%lu", &start, &end,
                    &total) == 3,
        "the range header reads", *content_range);
  check(total == bytes.size() && start <= end && end < total, "the named range is in the file",
        *content_range);
  // Both ends count: "bytes 10-19/300" must carry the 10 bytes from offset 10.
  check(body == bytes.substr(start, end - start + 1), "a part answer is that part of the file",
        *content_range);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::uint64_t derived = 0;
  // Inputs under eight bytes leave the remaining bytes of the length zero.
  std::memcpy(&derived, data, std::min<std::size_t>(size, sizeof derived));
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // The fixed lengths sit at the edges: an empty file, both sides of the answer limit, and the top
  // of the 64-bit range, where adding one would wrap.
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{300},
                               kMaxRangeAnswer, kMaxRangeAnswer + 1, most - 1, most, derived}) {
    check_range(text, length);
  }

  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) {
    check_serve(text, {});
  } else {
    // The loop above tried the whole text as a range, path included; here the part after the first
    // line feed is tried alone.
    check_range(text.substr(nl + 1), derived);
    check_serve(text.substr(0, nl), text.substr(nl + 1));
  }
  return 0;
}
