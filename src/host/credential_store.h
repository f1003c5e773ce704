#pragma once
// The desktop's credential store: secrets kept for the user across runs, each addressed by its
// target name. No call ever logs or echoes a secret.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmo::host {

enum class CredentialFailure : std::uint8_t {
  not_found,       // no entry under that target name
  length_refused,  // the store does not take a secret that long
  other,           // anything else; the store's own details are not passed on
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Reaches the store; fails when there is none on this session.
  virtual std::expected<void, CredentialFailure> open() = 0;
  // Replaces any earlier secret under the target name. `label` names the entry for people.
  virtual std::expected<void, CredentialFailure> write(std::string_view target,
                                                       std::string_view label,
                                                       std::string_view secret) = 0;
  // The secret as UTF-8 text; a stored secret that is not valid UTF-8 is an `other` failure.
  virtual std::expected<std::string, CredentialFailure> read(std::string_view target) = 0;
  virtual std::expected<void, CredentialFailure> remove(std::string_view target) = 0;
};

}  // namespace velmo::host
