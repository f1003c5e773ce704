#pragma once
// Command bodies of media uploads.

#include <cstdint>
#include <optional>

#include "ipc/command.h"

namespace velmo::upload {

inline constexpr std::uint64_t kUploadLimit = 536870912;  // 512 MiB

// maxBytes can only lower the fixed limit.
std::uint64_t upload_size_limit(std::optional<std::uint64_t> max_bytes);

ipc::Outcome upload_file(ipc::Call& call);
ipc::Outcome upload_path(ipc::Call& call);
ipc::Outcome upload_path_stream(ipc::Call& call);
ipc::Outcome upload_media_file(ipc::Call& call);
ipc::Outcome upload_media_file_stream(ipc::Call& call);
ipc::Outcome upload_bytes(ipc::Call& call);
ipc::Outcome upload_cancel(ipc::Call& call);
ipc::Outcome upload_provide_bearer(ipc::Call& call);

}  // namespace velmo::upload
