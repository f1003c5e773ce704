#pragma once
// Small helpers for media cache tests: files of a given size and age under a cache root.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace velmo::native_media::fixtures {

inline std::filesystem::path write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A key made of one repeated hex digit.
inline std::string key_of(char digit) {
  return std::string(64, digit);
}

// Sets the last-write time `age_seconds` before now.
inline void age(const std::filesystem::path& path, int age_seconds) {
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

}  // namespace velmo::native_media::fixtures
