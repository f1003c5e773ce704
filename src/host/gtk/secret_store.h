#pragma once
// The credential store on the Secret Service of the user's session, through libsecret: one
// schema, "ai.tarnex.velmo", whose items carry one attribute, `target`, and the secret as UTF-8
// text of any bytes. There is no fallback: without a Secret Service every call fails, and every
// call goes to the service that open() reached, never to libsecret's local file backend.

#include <memory>

#include "host/credential_store.h"

// As libsecret declares it.
typedef struct _SecretService SecretService;

namespace velmo::host::gtk {

// Callers serialise the calls of one store: open() replaces the service the others use.
class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<void, CredentialFailure> open() override;
  std::expected<void, CredentialFailure> write(std::string_view target, std::string_view label,
                                               std::string_view secret) override;
  std::expected<std::string, CredentialFailure> read(std::string_view target) override;
  std::expected<void, CredentialFailure> remove(std::string_view target) override;

 private:
  struct ServiceUnref {
    void operator()(SecretService* service) const;
  };
  std::unique_ptr<SecretService, ServiceUnref> service_;
};

}  // namespace velmo::host::gtk
