#pragma once
// What every upload command hands to the upload flow.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "backend/api_origins.h"
#include "core/unique_fd.h"
#include "host/invocation.h"
#include "upload/upload_state.h"

namespace velmo::upload {

// A local file. When the file was opened while it was authorised, that descriptor is read, so
// what is sent is what was checked.
struct PathSource {
  std::filesystem::path path;
  std::shared_ptr<const core::UniqueFd> fd;  // null: opened by path when the transfer starts
};

// A buffer holding the whole upload, shared with whoever owns the bytes; never copied whole.
struct BytesSource {
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const void> owner;
};

using UploadSource = std::variant<PathSource, BytesSource>;

struct UploadFile {
  std::string file_name;
  std::string content_type;
  UploadSource source;
  std::uint64_t size = 0;  // announced, and exactly what is transferred
};

struct UploadRequest {
  UploadFile file;
  std::optional<std::string> upload_id;
  backend::ApiOrigins& origins;
  UploadState& uploads;
  std::string api_base;
  std::string credential;
  std::shared_ptr<host::Channel> on_event;  // the streaming commands only
};

}  // namespace velmo::upload
