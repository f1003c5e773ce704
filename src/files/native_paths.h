#pragma once
// The registry of allowed folders, files written by the program and files the user chose: every
// local path the page names is tested against it. Roots and written files are remembered between
// runs in "native-paths.json"; chosen files only for this run.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/poisonable_mutex.h"

namespace velmo::ipc {
class App;
}

namespace velmo::files {

inline constexpr std::size_t kMaxRoots = 64;
inline constexpr std::size_t kMaxWritten = 1024;
inline constexpr std::size_t kMaxChosen = 4096;
inline constexpr std::string_view kStoreFileName = "native-paths.json";
// Larger store files count as unreadable: more than the 1088 longest paths take written.
inline constexpr std::size_t kLongestStoreFile = 32 * 1024 * 1024;

// Every entry is canonical (see canonical_path) when stored; roots and written hold only paths
// whose text is UTF-8, so that one odd name cannot stop every later save of the file.
struct NativePathsRecord {
  std::vector<std::filesystem::path> roots;   // most recent first
  std::deque<std::filesystem::path> written;  // most recent first
  std::unordered_set<std::string> chosen;     // canonical path texts
};

// Managed state, registered by the set-up step.
struct NativePaths {
  static constexpr std::string_view kStateName = "NativePaths";

  NativePaths(std::optional<std::filesystem::path> app_data_root,
              std::optional<std::filesystem::path> store_path, NativePathsRecord initial = {})
      : app_data_root(std::move(app_data_root)),
        store_path(std::move(store_path)),
        record(std::move(initial)) {}

  // The data folder canonicalised at start; absent when it did not exist then.
  const std::optional<std::filesystem::path> app_data_root;
  // The data folder joined with "native-paths.json"; absent when there is no data folder, and
  // then nothing is ever persisted.
  const std::optional<std::filesystem::path> store_path;
  core::PoisonableMutex<NativePathsRecord> record;
};

// realpath(): the absolute path of an existing file or folder with every link resolved; a relative
// path is resolved against the working folder. Two canonical paths are equal when their bytes are.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Whether canonical `path` is `folder` or lies inside it, comparing whole components.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& folder);

// The canonical forms of the paths that canonicalise, in order; the others are dropped.
std::vector<std::filesystem::path> canonical_existing_paths(
    std::vector<std::filesystem::path> paths);

// The content of "native-paths.json".
struct StoredPaths {
  std::vector<std::string> roots;
  std::vector<std::string> written;
};

// Compact JSON {"version":1,"roots":[…],"written":[…]}; none when a path is not UTF-8.
std::optional<std::string> serialize_stored_paths(const NativePathsRecord& record);
// Either an object with "version" (0-255), "roots" and "written" in any order (other keys skipped,
// none twice), or an array of exactly those three; none when the text is anything else.
std::optional<StoredPaths> parse_stored_paths(std::string_view text);

// Reads "native-paths.json" from the data folder; a missing or malformed file gives empty lists.
// The file is not rewritten here.
std::shared_ptr<NativePaths> load_native_paths(
    const std::optional<std::filesystem::path>& data_folder);
std::shared_ptr<NativePaths> load_native_paths(const ipc::App& app);

// The writers below change nothing while the registry is missing or its lock is poisoned, and
// report nothing.

// Adds the paths that canonicalise to the chosen files, until 4096 are held.
void register_chosen_paths(NativePaths& paths, std::span<const std::filesystem::path> chosen);
void register_chosen_paths(const ipc::App& app, std::span<const std::filesystem::path> chosen);

// Adds a path that is canonical already (the system's name of an open file) as it is, without
// resolving it again, so that a name swapped for a link meanwhile cannot change what is added.
// Relative paths are not added; the 4096 bound holds.
void register_canonical_chosen_path(NativePaths& paths, const std::filesystem::path& canonical);
void register_canonical_chosen_path(const ipc::App& app, const std::filesystem::path& canonical);

// Puts the file first in the written list (once) and rewrites "native-paths.json".
void record_written_path(NativePaths& paths, const std::filesystem::path& path);
void record_written_path(const ipc::App& app, const std::filesystem::path& path);

// Puts the folder first in the roots (once) and rewrites "native-paths.json".
void record_root(NativePaths& paths, const std::filesystem::path& folder);

// The folder the user picks, put first in the roots; none when cancelled.
std::optional<std::filesystem::path> pick_root_folder(const ipc::App& app);
// The file (with `multiple`, the files) the user picks, registered as chosen.
std::vector<std::filesystem::path> pick_chosen_files(const ipc::App& app, bool multiple);

// Rewrites "native-paths.json" from `record` (the caller holds the lock) through a temporary file
// and a rename; every failure leaves the old file and is silent.
void persist_native_paths(const NativePaths& paths, const NativePathsRecord& record);

}  // namespace velmo::files
