// "native-paths.json": what is read, written and read again is the same, both for the file's text
// and for the registry loaded from a data folder (canonical existing paths, bounded lists).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "files/native_paths.h"
#include "fuzz_check.h"
#include "memory_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace velmo::files;
using velmo::fuzz::check;

// Every accepted input rewrites the file through fsync.
const fs::path& data_folder() {
  static const velmo::fuzz::MemoryFolder folder("velmo-fuzz-paths");
  return folder.path;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

NativePathsRecord record_of(const StoredPaths& stored) {
  NativePathsRecord record;
  record.roots.assign(stored.roots.begin(), stored.roots.end());
  record.written.assign(stored.written.begin(), stored.written.end());
  return record;
}

bool same_lists(const NativePathsRecord& a, const NativePathsRecord& b) {
  return a.roots == b.roots && a.written == b.written;
}

// Whether the text is a stored-paths file at all.
bool check_text_round_trip(std::string_view text) {
  const auto stored = parse_stored_paths(text);
  if (!stored) return false;
  const auto written = serialize_stored_paths(record_of(*stored));
  check(written.has_value(), "what was read can be written");
  const auto again = parse_stored_paths(*written);
  check(again.has_value(), "what was written reads back", *written);
  check(again->roots == stored->roots && again->written == stored->written,
        "read back lists are equal", *written);
  check(serialize_stored_paths(record_of(*again)) == written, "writing is a fixed point", *written);
  return true;
}

void check_registry_round_trip(std::string_view text) {
  const fs::path store = data_folder() / kStoreFileName;
  write_text(store, text);
  const auto first = load_native_paths(data_folder());
  const NativePathsRecord loaded = **first->record.lock();
  check(loaded.roots.size() <= kMaxRoots && loaded.written.size() <= kMaxWritten,
        "the lists are bounded");
  for (const auto& p : loaded.roots) {
    check(canonical_path(p) == p, "roots are canonical", p.native());
  }
  for (const auto& p : loaded.written) {
    check(canonical_path(p) == p, "written paths are canonical", p.native());
  }

  persist_native_paths(*first, loaded);
  const std::string persisted = read_text(store);
  const auto second = load_native_paths(data_folder());
  const NativePathsRecord reloaded = **second->record.lock();
  check(same_lists(reloaded, loaded), "the registry reads back equal", persisted);
  persist_native_paths(*second, reloaded);
  check(read_text(store) == persisted, "the file is stable", persisted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A text that is no stored-paths file loads as empty lists, as the unit tests show.
  if (check_text_round_trip(text)) check_registry_round_trip(text);
  return 0;
}
