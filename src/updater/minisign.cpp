/*
 * Reads minisign key and signature files and checks a message against them with libsodium. The
 * parsers split a file into lines, decode the Base64 ones and cut the bytes at fixed offsets into
 * plain structs. These go to verify_minisign with the whole message, or to verify_minisign_digest
 * with a digest that MessageHasher built piece by piece. Either way the key ids are compared
 * first, then the message's signature and the global signature are verified, and the first failure
 * ends the check. Parsing alone proves only that a file is well formed.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmo::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The static runs sodium_init once, even when several threads arrive together. The call returns 1
// when the library was already initialised, so anything from 0 up counts as success.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits at line feeds; a carriage return before one is dropped. A final line break ends the
// last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The returned views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b",
  // while "a\n\n" gives "a" and an empty line, which the parsers' line counts then include.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Key id bytes 01 02 03 04 05 06 07 08 come out as "0807060504030201".
std::string hex_key_id(const KeyId& id) {
  // Written most significant byte first, as minisign shows it.
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += digits[*it >> 4];
    out += digits[*it & 15];
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(std::string("the crypto library did not start"));
  // Four characters decode to three bytes, and the extra three cover what the division drops. The
  // 56 characters of a public key get 45 bytes of room for 42 decoded ones; the string is cut to
  // the real length at the end.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium stops at the first character outside the alphabet and still
  // reports success, so the comparison with the end of the text is what refuses trailing input. No
  // characters are skipped either: a space or line break inside the text is an error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("invalid base64"));
  }
  out.resize(length);
  return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file) {
  const auto lines = lines_of(file);
  if (lines.size() != 2) return std::unexpected(std::string("a public key has two lines"));
  if (!lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string("the public key lacks its untrusted comment"));
  }
  auto raw = decode_base64(lines[1]);
  if (!raw) return std::unexpected("the public key is not " + raw.error());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The fixed offsets of the copies below
  // rely on this test.
  if (raw->size() != 42) return std::unexpected(std::string("the public key has a wrong length"));
  if (raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("the public key's algorithm is not Ed25519"));
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file) {
  const auto lines = lines_of(file);
  if (lines.size() != 4) return std::unexpected(std::string("a signature has four lines"));
  if (!lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string("the signature lacks its untrusted comment"));
  }
  if (!lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("the signature lacks its trusted comment"));
  }
  auto raw = decode_base64(lines[1]);
  if (!raw) return std::unexpected("the signature is not " + raw.error());
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature, which keeps the copies below in
  // range.
  if (raw->size() != 74) return std::unexpected(std::string("the signature has a wrong length"));
  MinisignSignature sig;
  // The two marks differ only in case: "ED" signs the digest, "Ed" the message itself. The flag
  // set here later decides which bytes are verified.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("unknown signature algorithm"));
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Stored without its prefix because the global signature covers only the text after it;
  // verify_signed appends this string unchanged.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global) return std::unexpected("the global signature is not " + global.error());
  if (global->size() != 64) {
    return std::unexpected(std::string("the global signature has a wrong length"));
  }
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

// A match says only that the right key is at hand. The proof that the message was signed comes
// from verify_signed.
std::expected<void, std::string> check_key_id(const MinisignPublicKey& key,
                                              const MinisignSignature& signature) {
  if (signature.key_id != key.key_id) {
    return std::unexpected("the signature was made with key " + hex_key_id(signature.key_id) +
                           ", not with the trusted key " + hex_key_id(key.key_id));
  }
  return {};
}

namespace {

// The signature over `signed_bytes` (the message, or its digest), then the global signature.
std::expected<void, std::string> verify_signed(const MinisignPublicKey& key,
                                               const MinisignSignature& signature,
                                               std::span<const std::uint8_t> signed_bytes) {
  // Callers must have made sodium ready and compared the key ids before this point.
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(),
                                  signed_bytes.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the signature does not match the data"));
  }
  // The global signature covers the 64 signature bytes followed by the comment, so a 10-character
  // comment gives 74 bytes. This ties the comment to this one signature: a comment taken from
  // another file fails here.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> message) {
  // A plain signature needs the whole message at once. A prehashed one is reduced to its digest
  // and takes the same path as a message hashed in pieces.
  if (!signature.prehashed) {
    if (!sodium_ready()) return std::unexpected(std::string("the crypto library did not start"));
    if (auto same = check_key_id(key, signature); !same) return same;
    return verify_signed(key, signature, message);
  }
  MessageHasher hasher;
  hasher.update(message);
  return verify_minisign_digest(key, signature, hasher.finish());
}

struct MessageHasher::State {
  crypto_generichash_state state;
};

MessageHasher::MessageHasher() : state_(std::make_unique<State>()) {
  (void)sodium_ready();
  // Unkeyed, with the longest output of 64 bytes. The length given here must equal the size of the
  // digest that finish() fills.
  crypto_generichash_init(&state_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Defined here, where State is complete, because unique_ptr cannot delete an incomplete type.
MessageHasher::~MessageHasher() = default;

void MessageHasher::update(std::span<const std::uint8_t> piece) {
  crypto_generichash_update(&state_->state, piece.data(), piece.size());
}

// Ends the hash: a hasher serves one message, and neither update() nor finish() may follow.
MessageDigest MessageHasher::finish() {
  MessageDigest digest{};
  crypto_generichash_final(&state_->state, digest.data(), digest.size());
  return digest;
}

std::expected<void, std::string> verify_minisign_digest(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        const MessageDigest& digest) {
  if (!sodium_ready()) return std::unexpected(std::string("the crypto library did not start"));
  if (auto same = check_key_id(key, signature); !same) return same;
  // A plain signature covers the message itself and cannot be checked from a digest, so it gets
  // its own error instead of a mismatch.
  if (!signature.prehashed) {
    return std::unexpected(std::string("the signature is not of the message's digest"));
  }
  return verify_signed(key, signature, digest);
}

}  // namespace velmo::updater
