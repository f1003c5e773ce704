#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::core {

// The exit code of every failure that ends the program, at its start or while it runs: a step of
// its start that fails, a thread its runtime cannot start.
inline constexpr int kFatalExitCode = 101;

// "<system text> (os error N)", e.g. "No such file or directory (os error 2)". Thread-safe.
std::string os_error_text(int err);
// The system text alone, as strerror words it. Thread-safe.
std::string os_error_words(int err);

// os_error_text(errno).
std::string last_os_error_text();

// Writes all bytes, retrying interrupted and partial writes; false on any other error (errno
// tells which).
bool write_all(int fd, std::string_view bytes);
inline bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The path the kernel holds for an open descriptor: canonical, whatever name opened it.
std::optional<std::filesystem::path> descriptor_path(int fd);

// The whole file; nullopt when it cannot be opened or read.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace velmo::core
