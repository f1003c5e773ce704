#include "host/gtk/secret_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "core/text.h"

namespace velmo::host::gtk {

namespace {

const SecretSchema* schema() {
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
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error) g_error_free(error);
  }
  bool failed() const { return error != nullptr; }
};

struct SecretFree {
  void operator()(gchar* secret) const { secret_password_free(secret); }
};

}  // namespace

std::expected<void, CredentialFailure> SecretServiceStore::open() {
  ErrorSlot slot;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &slot.error);
  if (service == nullptr || slot.failed()) {
    if (service) g_object_unref(service);
    return std::unexpected(CredentialFailure::other);
  }
  g_object_unref(service);
  return {};
}

std::expected<void, CredentialFailure> SecretServiceStore::write(std::string_view target,
                                                                 std::string_view label,
                                                                 std::string_view secret) {
  const std::string target_text(target);
  const std::string label_text(label);
  const std::string secret_text(secret);
  ErrorSlot slot;
  const gboolean stored = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label_text.c_str(), secret_text.c_str(), nullptr,
      &slot.error, "target", target_text.c_str(), nullptr);
  if (!stored || slot.failed()) return std::unexpected(CredentialFailure::other);
  return {};
}

std::expected<std::string, CredentialFailure> SecretServiceStore::read(std::string_view target) {
  const std::string target_text(target);
  ErrorSlot slot;
  std::unique_ptr<gchar, SecretFree> secret(secret_password_lookup_sync(
      schema(), nullptr, &slot.error, "target", target_text.c_str(), nullptr));
  if (slot.failed()) return std::unexpected(CredentialFailure::other);
  if (!secret) return std::unexpected(CredentialFailure::not_found);
  std::string text(secret.get());
  if (!core::is_valid_utf8(text)) return std::unexpected(CredentialFailure::other);
  return text;
}

std::expected<void, CredentialFailure> SecretServiceStore::remove(std::string_view target) {
  const std::string target_text(target);
  ErrorSlot slot;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &slot.error, "target",
                                                      target_text.c_str(), nullptr);
  if (slot.failed()) return std::unexpected(CredentialFailure::other);
  if (!removed) return std::unexpected(CredentialFailure::not_found);
  return {};
}

}  // namespace velmo::host::gtk
