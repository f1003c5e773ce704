#pragma once
// Minisign public keys and signatures, read line by line from their file texts, and the check of
// a message against both: the key id, the Ed25519 signature of the message (plain "Ed", or of its
// BLAKE2b-512 digest, "ED") and the global signature over the trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmo::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the message's BLAKE2b-512 digest was signed
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with padding, as the settings and release manifests carry the files.
std::expected<std::string, std::string> decode_base64(std::string_view text);

// "untrusted comment: …" then the key line; a final line break is optional.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file);
// The four lines of a signature file: untrusted comment, signature, trusted comment, global
// signature.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file);

// The signature was made with `key`: checked on its own before a package is fetched at all.
std::expected<void, std::string> check_key_id(const MinisignPublicKey& key,
                                              const MinisignSignature& signature);

// Checks the key id first, then the signature of the message, then the global signature.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> message);

using MessageDigest = std::array<std::uint8_t, 64>;

// The BLAKE2b-512 digest that a prehashed signature signs, of a message taken piece by piece.
class MessageHasher {
 public:
  MessageHasher();
  ~MessageHasher();
  MessageHasher(const MessageHasher&) = delete;
  MessageHasher& operator=(const MessageHasher&) = delete;

  void update(std::span<const std::uint8_t> piece);
  MessageDigest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// verify_minisign for a prehashed ("ED") signature, given its message's digest.
std::expected<void, std::string> verify_minisign_digest(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        const MessageDigest& digest);

}  // namespace velmo::updater
