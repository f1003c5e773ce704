// The media settings file: loading any file never throws and gives a limit within bounds; the
// four-line form of what was loaded reads back exactly, and writing it is a fixed point.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "memory_folder.h"
#include "native_media/media_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace velmo::native_media;
using velmo::fuzz::check;

// Every input writes the file twice.
const fs::path& settings_file() {
  static const velmo::fuzz::MemoryFolder folder("velmo-fuzz-settings");
  static const fs::path file = folder.path / "settings.json";
  return file;
}

void write(std::string_view text) {
  std::ofstream out(settings_file(), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

Settings load() {
  try {
    return load_media_settings(settings_file());
  } catch (const std::exception& e) {
    velmo::fuzz::property_failed("loading threw", e.what());
  } catch (...) {
    velmo::fuzz::property_failed("loading threw");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write(std::string_view(reinterpret_cast<const char*>(data), size));
  const Settings loaded = load();
  check(loaded.max_cache_bytes >= kMinCacheBytes && loaded.max_cache_bytes <= kMaxCacheBytes,
        "the limit is within bounds", std::to_string(loaded.max_cache_bytes));

  const std::string text = settings_file_text(loaded);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  check(lines == 4 && !text.ends_with('\n'), "the file has four lines", text);
  write(text);
  const Settings again = load();
  check(again == loaded, "the written form reads back exactly", text);
  check(settings_file_text(again) == text, "writing is a fixed point", text);
  return 0;
}
