/*
 * Saves, reads and removes one session record and one API key per server origin in the system's
 * credential store. An operation checks that the origin is in canonical form, takes the shared
 * lock, opens an entry named after the origin, acts on it and translates the store's failure into
 * a message for the page. The lock is held until the function returns, so opening and acting on an
 * entry form one step for other users of the same lock. Session functions fail with a coded
 * CommandError, API key functions with plain text. A missing entry counts as nothing saved, not as
 * a failure.
 */
#include "backend/credentials.h"

#include <algorithm>
#include <utility>

#include "core/never_destroyed.h"
#include "core/text.h"
#include "url/url.h"

namespace velmo::backend {

namespace {

using host::CredentialFailure;
using ipc::CommandError;
using ipc::ErrorCode;

constexpr std::string_view kInvalidServer = "Invalid Velmo server";
constexpr std::string_view kStoreBusy = "Credential store is busy";
constexpr std::string_view kCannotOpen = "Could not open the system credential store";
constexpr std::string_view kRecordShape =
    "A session record is {refreshToken, expiresAt, accountId}";

// For failures of the store itself; bad input gets invalid_argument or too_long instead, so the
// page can tell the two apart by code.
CommandError keychain(std::string_view message) {
  return ipc::make_error(ErrorCode::keychain, std::string(message));
}

// One entry of the store: its user name and target name, opened only within the store's limits.
class CredentialEntry {
 public:
  static std::expected<CredentialEntry, CredentialFailure> open(host::CredentialStore* store,
                                                                std::string user_name) {
    // The target is the user name, a dot and the service name: user name "u" with service "s"
    // gives "u.s". Changing either part would leave entries already saved under the old name out
    // of reach.
    std::string target = user_name + "." + std::string(kCredentialService);
    // The order matters: the null test guards the later store->open(), which is reached only when
    // both names fit. Lengths are counted in UTF-16 units, so a character outside the basic plane
    // counts as two. The four causes give the same failure, and callers report one message for
    // them.
    if (store == nullptr || core::utf16_length(user_name) > kLongestCredentialUserName ||
        core::utf16_length(target) > kLongestCredentialTarget || !store->open()) {
      return std::unexpected(CredentialFailure::other);
    }
    return CredentialEntry(*store, std::move(user_name), std::move(target));
  }

  // An overlong secret is refused before the store sees it, with its own failure code, which
  // write_session turns into too_long.
  std::expected<void, CredentialFailure> write(std::string_view secret) {
    if (core::utf16_length(secret) > kLongestCredentialSecret) {
      return std::unexpected(CredentialFailure::length_refused);
    }
    return store_->write(target_, user_name_, secret);
  }
  std::expected<std::string, CredentialFailure> read() { return store_->read(target_); }
  std::expected<void, CredentialFailure> remove() { return store_->remove(target_); }

 private:
  CredentialEntry(host::CredentialStore& store, std::string user_name, std::string target)
      : store_(&store), user_name_(std::move(user_name)), target_(std::move(target)) {}

  // Borrowed, not owned: the store must outlive the entry.
  host::CredentialStore* store_;
  std::string user_name_;
  std::string target_;
};

// Unsigned values are accepted first, because one above the signed 64-bit maximum could not be
// read correctly as int64. A signed 5 passes, -1 does not, and a fraction such as 1.5 is no
// integer at all.
bool is_non_negative_integer(const core::Json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

// The types are checked before any conversion, so a wrong type yields nothing instead of an error
// thrown by get.
std::optional<SessionRecord> record_of(const core::Json& token, const core::Json& expires,
                                       const core::Json& account) {
  if (!token.is_string() || !is_non_negative_integer(expires) || !account.is_string()) {
    return std::nullopt;
  }
  return SessionRecord{token.get<std::string>(), expires.get<std::uint64_t>(),
                       account.get<std::string>()};
}

// Hexadecimal digits and hyphens, the characters of a UUID in text form; the arrangement is not
// checked, so "a-1" passes and "g1" does not.
bool is_account_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Both callers already hold the store's lock when they come here.
std::expected<CredentialEntry, std::string> open_api_key_entry(host::CredentialStore* store,
                                                               std::string_view origin) {
  if (!is_own_ascii_origin(origin)) return std::unexpected(std::string(kInvalidServer));
  auto entry = CredentialEntry::open(store, std::string(kApiKeyUserPrefix) + std::string(origin));
  if (!entry) return std::unexpected(std::string(kCannotOpen));
  // The failure types differ, CredentialFailure inside and text outside, so the entry is moved out
  // and wrapped anew.
  return std::move(*entry);
}

}  // namespace

CredentialStoreLock& credential_store_lock() {
  // Created on first use and never destroyed, so code still running during process exit can take
  // the lock.
  static core::NeverDestroyed<CredentialStoreLock> lock;
  return lock.get();
}

std::optional<SessionRecord> read_session_record(const core::Json& value) {
  // Exactly these three members, named or in this order.
  static constexpr core::RecordKeys<3> kKeys = {"refreshToken", "expiresAt", "accountId"};
  // Refuses an object with an extra member, for example the three known ones plus a fourth. Arrays
  // skip this test and are left to the reader below.
  if (value.is_object() && value.size() != 3) return std::nullopt;
  auto members = core::read_record_or_array(value, kKeys);
  if (!members) return std::nullopt;
  const auto [token, expires, account] = *members;
  // A null pointer stands for a member that was not found; it has to be caught before the
  // dereference in the next step.
  if (token == nullptr || expires == nullptr || account == nullptr) return std::nullopt;
  return record_of(*token, *expires, *account);
}

// Applies the same shape check as an incoming record but not the write rules, which are tested
// only when saving.
std::optional<SessionRecord> parse_stored_session_record(std::string_view text) {
  auto parsed = core::parse_json_strict(text, core::DuplicateKeys::keep);
  if (!parsed) return std::nullopt;
  return read_session_record(*parsed);
}

bool passes_session_write_rules(const SessionRecord& record) {
  const std::string& token = record.refresh_token;
  if (core::trim_white_space(token).empty()) return false;
  // Refuses a token shaped like a JWT, which has three parts separated by two dots: "eyJa.b.c" is
  // refused, "eyJa.b" is not.
  if (token.starts_with("eyJ") && std::count(token.begin(), token.end(), '.') == 2) return false;
  const std::string& account = record.account_id;
  // One to 64 characters. Counting bytes is enough, since the permitted characters are ASCII.
  return !account.empty() && account.size() <= 64 &&
         std::all_of(account.begin(), account.end(), is_account_id_char);
}

// The member names must stay equal to kKeys in read_session_record, or saved records would no
// longer read back and read_session would delete them.
core::Json session_record_to_json(const SessionRecord& record) {
  core::Json out = core::Json::object();
  out["refreshToken"] = record.refresh_token;
  out["expiresAt"] = record.expires_at;
  out["accountId"] = record.account_id;
  return out;
}

std::string serialize_session_record(const SessionRecord& record) {
  return core::write_json(session_record_to_json(record));
}

// The text must equal the origin derived from it, so a trailing slash, a path or capitals in the
// host are refused. That gives a server one spelling and therefore one entry name.
bool is_own_ascii_origin(std::string_view text) {
  const auto url = url::parse(text);
  return url && url->ascii_origin() == text;
}

std::expected<std::string, CommandError> session_entry_name(std::string_view origin) {
  if (!is_own_ascii_origin(origin)) {
    return std::unexpected(
        ipc::make_error(ErrorCode::invalid_argument, std::string(kInvalidServer)));
  }
  return std::string(kSessionUserPrefix) + std::string(origin);
}

// Input is checked completely before the lock is taken, so a bad record neither waits for the
// store nor disturbs the saved one.
std::expected<void, CommandError> write_session(CredentialAccess access, std::string_view origin,
                                                const core::Json& record) {
  auto user_name = session_entry_name(origin);
  if (!user_name) return std::unexpected(std::move(user_name.error()));
  // Measures the JSON as it was sent, before its shape is looked at, so a record that is both too
  // long and malformed is reported as too long.
  if (core::utf16_length(core::write_json(record)) > kLongestSessionRecord) {
    return std::unexpected(
        ipc::make_error(ErrorCode::too_long, "A session record is at most 1024 characters"));
  }
  const auto read = read_session_record(record);
  if (!read || !passes_session_write_rules(*read)) {
    return std::unexpected(ipc::make_error(ErrorCode::invalid_argument, std::string(kRecordShape)));
  }
  // The stored text is rebuilt from the checked fields: a record sent as an array is saved as an
  // object with named members.
  const std::string text = serialize_session_record(*read);

  auto held = access.lock.lock();
  if (!held) return std::unexpected(keychain(kStoreBusy));
  auto entry = CredentialEntry::open(access.store, std::move(*user_name));
  if (!entry) return std::unexpected(keychain(kCannotOpen));
  if (auto written = entry->write(text); !written) {
    // Only a length refusal gets its own code, because the page can act on it; other write
    // failures share one message.
    if (written.error() == CredentialFailure::length_refused) {
      return std::unexpected(
          ipc::make_error(ErrorCode::too_long, "The session record is too long"));
    }
    return std::unexpected(keychain("Could not save the session"));
  }
  return {};
}

std::expected<std::optional<SessionRecord>, CommandError> read_session(CredentialAccess access,
                                                                       std::string_view origin) {
  auto user_name = session_entry_name(origin);
  if (!user_name) return std::unexpected(std::move(user_name.error()));

  // Held across the read and the possible removal below, so a record written by another holder of
  // this lock cannot be deleted in between.
  auto held = access.lock.lock();
  if (!held) return std::unexpected(keychain(kStoreBusy));
  auto entry = CredentialEntry::open(access.store, *user_name);
  if (!entry) return std::unexpected(keychain(kCannotOpen));
  auto text = entry->read();
  if (!text) {
    if (text.error() == CredentialFailure::not_found) return std::nullopt;
    return std::unexpected(keychain("Could not read the saved session"));
  }
  auto record = parse_stored_session_record(*text);
  if (!record) {
    // An unreadable record would fail every later read too; it goes, whatever the removal says.
    (void)entry->remove();
    return std::nullopt;
  }
  return record;
}

std::expected<void, CommandError> clear_session(CredentialAccess access, std::string_view origin) {
  auto user_name = session_entry_name(origin);
  if (!user_name) return std::unexpected(std::move(user_name.error()));

  auto held = access.lock.lock();
  if (!held) return std::unexpected(keychain(kStoreBusy));
  auto entry = CredentialEntry::open(access.store, std::move(*user_name));
  if (!entry) return std::unexpected(keychain(kCannotOpen));
  // Nothing to remove is success, so clearing twice in a row works.
  if (auto removed = entry->remove(); !removed && removed.error() != CredentialFailure::not_found) {
    return std::unexpected(keychain("Could not remove the saved session"));
  }
  return {};
}

std::expected<void, std::string> save_api_key(CredentialAccess access, std::string_view origin,
                                              const std::optional<std::string>& value) {
  // Unlike the session functions, the lock comes before the origin check, so a busy store is
  // reported even for an invalid origin.
  auto held = access.lock.lock();
  if (!held) return std::unexpected(std::string(kStoreBusy));
  auto entry = open_api_key_entry(access.store, origin);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // No value means delete, and deleting a key that is not there succeeds.
  if (!value) {
    if (auto removed = entry->remove();
        !removed && removed.error() != CredentialFailure::not_found) {
      return std::unexpected(std::string("Could not remove the saved sign-in"));
    }
    return {};
  }
  // An overlong key gets the same text as any other write failure, since the cause is not passed
  // on.
  if (!entry->write(*value)) {
    return std::unexpected(std::string("Could not save sign-in in the system credential store"));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> load_api_key(CredentialAccess access,
                                                                    std::string_view origin) {
  auto held = access.lock.lock();
  if (!held) return std::unexpected(std::string(kStoreBusy));
  auto entry = open_api_key_entry(access.store, origin);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto text = entry->read();
  if (!text) {
    // The empty optional tells the caller that no key is saved, as distinct from a store that
    // could not be read.
    if (text.error() == CredentialFailure::not_found) return std::nullopt;
    return std::unexpected(std::string("Could not read the saved sign-in"));
  }
  // The key is handed back as stored; unlike a session record, it has no format to check.
  return std::move(*text);
}

}  // namespace velmo::backend
