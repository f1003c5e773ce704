#include "files/local_media.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/os.h"
#include "core/text.h"
#include "files/file_names.h"

namespace velmo::files {

namespace {

using ipc::CommandError;
using ipc::ErrorCode;

CommandError not_registered() {
  return ipc::make_error(ErrorCode::not_registered, std::string(kNotChosenMessage));
}

CommandError too_large(std::uint64_t cap) {
  return ipc::make_error(ErrorCode::too_large, "larger than " + std::to_string(cap) + " bytes");
}

CommandError read_failed() {
  return ipc::make_error(ErrorCode::io, std::string(kCouldNotRead));
}

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<MediaType, 38> kMediaTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"avif", "image/avif"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"svg", "image/svg+xml"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"m4v", "video/x-m4v"},
    {"webm", "video/webm"},
    {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/m4a"},
    {"aac", "audio/aac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"flac", "audio/flac"},
    {"opus", "audio/ogg"},
    {"glb", "model/gltf-binary"},
    {"gltf", "model/gltf+json"},
    {"stl", "application/vnd.ms-pki.stl"},
    {"obj", "application/x-tgif"},
    {"pdf", "application/pdf"},
    {"json", "application/json"},
    {"zip", "application/zip"},
    {"srt", "application/x-subrip"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"vtt", "text/vtt"},
}};

constexpr std::uint64_t kMebibyte = 1048576;

std::string smaller_than(std::uint64_t limit) {
  if (limit >= kMebibyte && limit % kMebibyte == 0) {
    return "Choose a file smaller than " + std::to_string(limit / kMebibyte) + " MB";
  }
  return "Choose a file smaller than " + std::to_string(limit) + " bytes";
}

std::expected<UploadFileInfo, std::string> describe_status(const std::filesystem::path& path,
                                                           const struct stat& status,
                                                           std::uint64_t limit) {
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("Choose a file"));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size == 0 || size > limit) return std::unexpected(smaller_than(limit));

  UploadFileInfo info;
  const auto name = last_normal_component(path.native());
  info.file_name = name ? core::utf8_lossy(*name) : std::string("upload.bin");
  const auto extension = lowercase_extension(path);
  const auto type = extension ? content_type_for_extension(*extension) : std::nullopt;
  info.content_type = std::string(type.value_or("application/octet-stream"));
  info.path = path;
  info.size = size;
  return info;
}

}  // namespace

std::expected<std::filesystem::path, CommandError> check_chosen_path(
    const NativePathsRecord& record, const std::filesystem::path& path) {
  // A NUL would cut the name short inside realpath and match a shorter chosen path.
  if (!path.is_absolute() || path.native().find('\0') != std::string::npos) {
    return std::unexpected(not_registered());
  }
  auto canonical = canonical_path(path);
  if (!canonical || !record.chosen.contains(canonical->native())) {
    return std::unexpected(not_registered());
  }
  return std::move(*canonical);
}

std::expected<ChosenFile, ChosenFault> open_chosen_file(NativePaths& paths,
                                                        const std::filesystem::path& path) {
  auto record = paths.record.lock();
  if (!record) return std::unexpected(ChosenFault::busy);
  // The name is checked before anything is opened, so the page cannot make the program open an
  // arbitrary device; the descriptor is checked again, so a link swapped in meanwhile is caught.
  auto checked = check_chosen_path(**record, path);
  if (!checked) return std::unexpected(ChosenFault::not_chosen);
  const int fd = ::open(checked->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const bool gone = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    return std::unexpected(gone ? ChosenFault::not_chosen : ChosenFault::unreadable);
  }
  ChosenFile file{{}, UniqueFd(fd), {}};
  auto real = core::descriptor_path(fd);
  if (!real || !(*record)->chosen.contains(real->native())) {
    return std::unexpected(ChosenFault::not_chosen);
  }
  record.reset();
  if (::fstat(fd, &file.status) != 0) return std::unexpected(ChosenFault::unreadable);
  file.path = std::move(*real);
  return file;
}

std::expected<void, CommandError> read_file_into(int fd, std::uint64_t cap,
                                                 host::AnswerBuffer& out) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::unexpected(read_failed());
  }
  const auto length = static_cast<std::uint64_t>(status.st_size);
  if (length > cap) return std::unexpected(too_large(cap));
  if (!out.reserve(length)) return std::unexpected(read_failed());
  for (;;) {
    const std::uint64_t filled = out.size();
    // A file that grew past its reported length is read on, but never past cap + 1 bytes.
    if (filled > cap) return std::unexpected(too_large(cap));
    const std::uint64_t want =
        filled < length ? length - filled : std::max<std::uint64_t>(filled - length, 4096);
    const auto most = static_cast<std::size_t>(std::min(want, cap + 1 - filled));
    auto n = out.append_from(fd, most);
    if (!n) return std::unexpected(read_failed());
    if (*n == 0) break;
  }
  if (out.size() > cap) return std::unexpected(too_large(cap));
  return {};
}

std::optional<std::string_view> content_type_for_extension(std::string_view extension) {
  const std::string lower = core::ascii_lowercase(extension);
  for (const auto& entry : kMediaTypes) {
    if (entry.extension == lower) return entry.type;
  }
  return std::nullopt;
}

std::expected<UploadFileInfo, std::string> describe_upload_file(const std::filesystem::path& path,
                                                                std::uint64_t limit) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::unexpected(std::string("Could not read file metadata"));
  }
  return describe_status(path, status, limit);
}

std::expected<UploadFile, std::string> authorize_upload_path(NativePaths& paths,
                                                             const std::filesystem::path& path,
                                                             std::uint64_t limit) {
  auto file = open_chosen_file(paths, path);
  if (!file) {
    switch (file.error()) {
      case ChosenFault::busy:
        return std::unexpected("busy: " + std::string(kBusyMessage));
      case ChosenFault::not_chosen:
        return std::unexpected("not_registered: " + std::string(kNotChosenMessage));
      case ChosenFault::unreadable:
        break;
    }
    return std::unexpected(std::string("Could not read file metadata"));
  }
  auto info = describe_status(file->path, file->status, limit);
  if (!info) return std::unexpected(std::move(info.error()));
  return UploadFile{std::move(*info), std::move(file->fd)};
}

}  // namespace velmo::files
