#pragma once
// The credential store on the Secret Service of the user's session, through libsecret: one
// schema, "ai.tarnex.velmo", whose items carry one attribute, `target`, and the secret as UTF-8
// text. There is no fallback: without a Secret Service every call fails.

#include "host/credential_store.h"

namespace velmo::host::gtk {

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<void, CredentialFailure> open() override;
  std::expected<void, CredentialFailure> write(std::string_view target, std::string_view label,
                                               std::string_view secret) override;
  std::expected<std::string, CredentialFailure> read(std::string_view target) override;
  std::expected<void, CredentialFailure> remove(std::string_view target) override;
};

}  // namespace velmo::host::gtk
