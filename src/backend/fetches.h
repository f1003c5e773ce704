#pragma once
// Guarded fetches into memory for the page: media bytes under the media policy, and skill
// definitions from the code-hosting service's two hosts only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/url_policy.h"
#include "host/invocation.h"
#include "ipc/command_error.h"

namespace velmo::backend {

inline constexpr std::uint64_t kFetchBytesLimit = 268435456;  // 256 MiB
inline constexpr std::uint64_t kSkillSourceLimit = 524288;    // 512 KiB

// No origins; the code-hosting API host, then its raw-file host.
HostAllowList skill_source_allow_list();

// Text types, "application/json" and "application/<anything>+json"; parameters do not count.
bool is_skill_content_type(std::optional<std::string_view> content_type);

// The whole body of an allowed URL, any content type, at most `limit` bytes, written into
// `body` as it arrives.
std::expected<void, ipc::CommandError> fetch_bytes_into(const HostAllowList& list,
                                                        std::string_view url_text,
                                                        std::uint64_t limit,
                                                        host::AnswerBuffer& body);

// The body of a skill definition as text (invalid UTF-8 becomes U+FFFD).
std::expected<std::string, ipc::CommandError> fetch_skill_text(std::string_view url_text,
                                                               std::uint64_t limit);

}  // namespace velmo::backend
