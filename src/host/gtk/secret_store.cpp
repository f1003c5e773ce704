/*
 * Keeps secrets in the desktop's Secret Service through libsecret, found again by their target
 * string. open must succeed first: it obtains the service that write, read and remove use, and
 * without it they fail with CredentialFailure::other. Each of them builds the attributes from the
 * target, makes one synchronous call and reduces the outcome to success, not_found or other. The
 * calls block, possibly while the user is asked to unlock a keyring.
 */
#include "host/gtk/secret_store.h"

#include <libsecret/secret.h>

#include <string>

#include "core/text.h"

namespace velmo::host::gtk {

namespace {

const SecretSchema* schema() {
  // With SECRET_SCHEMA_NONE the schema's name is matched along with the target, so items stored
  // under one name are not found after it is changed. Static, since the pointer is used after the
  // function returns.
  static const SecretSchema value = {
      "ai.tarnex.velmo",
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &value;
}

// The error is dropped unread: its text may quote what the service was given.
struct ErrorSlot {
  // Must be null when its address is passed on: GLib sets an error only in an empty slot.
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error) g_error_free(error);
  }
  bool failed() const { return error != nullptr; }
};

// unique_ptr calls its deleter only for a pointer that is not null, so a null result needs no
// check here or in ValueUnref.
struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

Attributes attributes_of(std::string_view target) {
  // A string_view need not end in NUL, as the C call requires. The table keeps its own copy of the
  // value, so `text` may go at return.
  const std::string text(target);
  return Attributes(secret_attributes_build(schema(), "target", text.c_str(), nullptr));
}

}  // namespace

void SecretServiceStore::ServiceUnref::operator()(SecretService* service) const {
  g_object_unref(service);
}

std::expected<void, CredentialFailure> SecretServiceStore::open() {
  // Dropped first, so a failed reopening leaves the store closed and not on the old service.
  service_.reset();
  ErrorSlot slot;
  // Asking for the session now lets a failure to set it up show in open, not at the first secret.
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &slot.error);
  if (service == nullptr || slot.failed()) {
    if (service) g_object_unref(service);
    return std::unexpected(CredentialFailure::other);
  }
  service_.reset(service);
  return {};
}

std::expected<void, CredentialFailure> SecretServiceStore::write(std::string_view target,
                                                                 std::string_view label,
                                                                 std::string_view secret) {
  if (!service_) return std::unexpected(CredentialFailure::other);
  const Attributes attributes = attributes_of(target);
  const std::string label_text(label);
  // With its length: a secret may hold NUL bytes.
  const Value value(secret_value_new(secret.empty() ? "" : secret.data(),
                                     static_cast<gssize>(secret.size()), "text/plain"));
  ErrorSlot slot;
  // An item already stored with the same target is updated, so writing twice leaves one item with
  // the later secret.
  const gboolean stored = secret_service_store_sync(service_.get(), schema(), attributes.get(),
                                                    SECRET_COLLECTION_DEFAULT, label_text.c_str(),
                                                    value.get(), nullptr, &slot.error);
  if (!stored || slot.failed()) return std::unexpected(CredentialFailure::other);
  return {};
}

std::expected<std::string, CredentialFailure> SecretServiceStore::read(std::string_view target) {
  if (!service_) return std::unexpected(CredentialFailure::other);
  const Attributes attributes = attributes_of(target);
  ErrorSlot slot;
  const Value value(
      secret_service_lookup_sync(service_.get(), schema(), attributes.get(), nullptr, &slot.error));
  // The error is tested before the value, because a failed lookup gives null too; only null
  // without an error means not_found.
  if (slot.failed()) return std::unexpected(CredentialFailure::other);
  if (!value) return std::unexpected(CredentialFailure::not_found);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Copied by length while `value` still owns the bytes, so NULs survive: "ab", NUL, "cd" comes
  // back as five bytes.
  std::string text(bytes, length);
  // An item that exists but is not UTF-8 gives other, not not_found.
  if (!core::is_valid_utf8(text)) return std::unexpected(CredentialFailure::other);
  return text;
}

std::expected<void, CredentialFailure> SecretServiceStore::remove(std::string_view target) {
  if (!service_) return std::unexpected(CredentialFailure::other);
  const Attributes attributes = attributes_of(target);
  ErrorSlot slot;
  const gboolean removed =
      secret_service_clear_sync(service_.get(), schema(), attributes.get(), nullptr, &slot.error);
  if (slot.failed()) return std::unexpected(CredentialFailure::other);
  // FALSE without an error means nothing matched, so removing the same target twice gives success,
  // then not_found.
  if (!removed) return std::unexpected(CredentialFailure::not_found);
  return {};
}

}  // namespace velmo::host::gtk
