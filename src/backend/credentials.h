#pragma once
// The user's sign-in records and API keys in the desktop's credential store, one entry per origin
// and kind, under target names made of the user name, "." and the application identifier. The
// values go nowhere else: no token, key or record is ever written to a log or a message text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/poisonable_mutex.h"
#include "host/credential_store.h"
#include "ipc/app.h"
#include "ipc/command_error.h"

namespace velmo::backend {

inline constexpr std::string_view kCredentialService = "ai.tarnex.velmo";
inline constexpr std::string_view kSessionUserPrefix = "velmo-session:";
inline constexpr std::string_view kApiKeyUserPrefix = "velmo-api-key:";

// The store's length limits, in UTF-16 code units.
inline constexpr std::size_t kLongestCredentialUserName = 513;
inline constexpr std::size_t kLongestCredentialTarget = 32'767;
inline constexpr std::size_t kLongestCredentialSecret = 1'280;
// The `record` argument as compact JSON, in UTF-16 code units.
inline constexpr std::size_t kLongestSessionRecord = 1024;

// Serialises every access to the credential store. A fault that escapes while it is held breaks
// it for the rest of the run.
using CredentialStoreLock = core::PoisonableMutex<std::monostate>;
CredentialStoreLock& credential_store_lock();

struct SessionRecord {
  std::string refresh_token;
  std::uint64_t expires_at = 0;
  std::string account_id;

  bool operator==(const SessionRecord&) const = default;
};

// The reading rules: an object of exactly refreshToken, expiresAt and accountId, or an array of
// the three in that order; expiresAt a non-negative integer of 64 bits.
std::optional<SessionRecord> read_session_record(const core::Json& value);
// The same over a stored text, which may be surrounded by JSON white space only.
std::optional<SessionRecord> parse_stored_session_record(std::string_view text);
// The write rules: a refresh token that is not blank and not shaped like a JSON Web Token, and an
// account id of 1 to 64 hexadecimal digits and hyphens.
bool passes_session_write_rules(const SessionRecord& record);
// {"refreshToken":…,"expiresAt":…,"accountId":…}
core::Json session_record_to_json(const SessionRecord& record);
std::string serialize_session_record(const SessionRecord& record);

// The text parses as an absolute URL and is exactly the ASCII serialization of its origin.
bool is_own_ascii_origin(std::string_view text);
// "velmo-session:" + origin, or invalid_argument "Invalid Velmo server".
std::expected<std::string, ipc::CommandError> session_entry_name(std::string_view origin);

// Where the commands reach the store; no store means it cannot be opened.
struct CredentialAccess {
  host::CredentialStore* store = nullptr;
  CredentialStoreLock& lock;
};

// Every store call runs on the blocking pool, under the one lock of the credential store.
template <class F>
auto with_credential_store(ipc::App& app, F&& body) {
  CredentialAccess access{app.ports().credentials, credential_store_lock()};
  return app.runtime().run_blocking([&] { return body(access); });
}

std::expected<void, ipc::CommandError> write_session(CredentialAccess access,
                                                     std::string_view origin,
                                                     const core::Json& record);
// Nothing when no record is stored, or when the stored one is unreadable (it is then removed).
std::expected<std::optional<SessionRecord>, ipc::CommandError> read_session(
    CredentialAccess access, std::string_view origin);
std::expected<void, ipc::CommandError> clear_session(CredentialAccess access,
                                                     std::string_view origin);
// Stores the value exactly as given, or removes the key when there is none.
std::expected<void, std::string> save_api_key(CredentialAccess access, std::string_view origin,
                                              const std::optional<std::string>& value);
std::expected<std::optional<std::string>, std::string> load_api_key(CredentialAccess access,
                                                                    std::string_view origin);

}  // namespace velmo::backend
