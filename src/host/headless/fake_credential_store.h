#pragma once
// An in-memory credential store for tests and the ipc driver. It logs which operation ran on which
// target name, never a secret, and fails on request.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "host/credential_store.h"
#include "host/headless/headless_host.h"

namespace velmo::host::headless {

class FakeCredentialStore final : public CredentialStore {
 public:
  explicit FakeCredentialStore(CallLog& log) : log_(log) {}

  std::expected<void, CredentialFailure> open() override;
  std::expected<void, CredentialFailure> write(std::string_view target, std::string_view label,
                                               std::string_view secret) override;
  std::expected<std::string, CredentialFailure> read(std::string_view target) override;
  std::expected<void, CredentialFailure> remove(std::string_view target) override;

  // An operation named here ("open", "write", "read", "remove") fails with `failure`; nullopt
  // restores success.
  void fail(const std::string& operation, std::optional<CredentialFailure> failure);
  // Stored bytes as they are, for tests that plant an unreadable entry.
  void put_raw(const std::string& target, std::string bytes);
  std::optional<std::string> stored(const std::string& target) const;

 private:
  std::optional<CredentialFailure> scripted(const char* operation, std::string_view target);

  CallLog& log_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::map<std::string, CredentialFailure> failures_;
};

}  // namespace velmo::host::headless
