// FFmpeg's standard error as the media engine reads it: where the reads end does not change the
// progress values or the diagnostic text, the text is valid UTF-8 of at most eight lines, and
// progress values are never negative.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "fuzz_check.h"
#include "native_media/ffmpeg.h"

using velmo::fuzz::check;
namespace nm = velmo::native_media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<double> a, b;
  nm::FfmpegStderrReader whole([&](double v) { a.push_back(v); });
  nm::FfmpegStderrReader split([&](double v) { b.push_back(v); });
  whole.feed(text);
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  split.feed(text.substr(0, cut));
  split.feed(text.substr(cut));
  const std::string diagnostic = whole.finish();
  check(diagnostic == split.finish(), "read boundaries do not change the text", diagnostic);
  check(a == b, "read boundaries do not change the progress");
  for (double v : a) check(v >= 0, "progress is not negative");
  check(velmo::core::is_valid_utf8(diagnostic), "the text is UTF-8", diagnostic);
  std::size_t lines = diagnostic.empty() ? 0 : 1;
  for (char c : diagnostic) lines += c == '\n';
  check(lines <= nm::kRetainedDiagnosticLines, "at most eight lines", diagnostic);
  return 0;
}
