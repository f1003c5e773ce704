// Minisign public-key and signature files as the settings and release manifests carry them: any
// file that is read writes back (comment lines kept, the binary line re-encoded) to a file that
// reads as the same key or signature, and a signature never checks out against a key of another id.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "updater/minisign.h"

namespace {

using namespace velmo::updater;
using velmo::fuzz::check;

std::string b64(const void* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

void key_round_trip(std::string_view text) {
  const auto key = parse_minisign_public_key(text);
  if (!key) return;
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key->key_id.data()), 8);
  raw.append(reinterpret_cast<const char*>(key->key.data()), 32);
  const std::string again_text = "untrusted comment: k\n" + b64(raw.data(), raw.size()) + "\n";
  const auto again = parse_minisign_public_key(again_text);
  check(again && again->key_id == key->key_id && again->key == key->key, "a key reads back",
        again_text);
}

void signature_round_trip(std::string_view text) {
  const auto sig = parse_minisign_signature(text);
  if (!sig) return;
  check(sig->trusted_comment.find('\n') == std::string::npos, "the trusted comment is one line");
  // The comment line ends with a carriage return too: the reader drops one before a line feed, so a
  // comment that ends with one reads back only so.
  std::string raw = sig->prehashed ? "ED" : "Ed";
  raw.append(reinterpret_cast<const char*>(sig->key_id.data()), 8);
  raw.append(reinterpret_cast<const char*>(sig->signature.data()), 64);
  const std::string again_text = "untrusted comment: s\n" + b64(raw.data(), raw.size()) +
                                 "\ntrusted comment: " + sig->trusted_comment + "\r\n" +
                                 b64(sig->global_signature.data(), 64) + "\n";
  const auto again = parse_minisign_signature(again_text);
  check(again && again->prehashed == sig->prehashed && again->key_id == sig->key_id &&
            again->signature == sig->signature && again->trusted_comment == sig->trusted_comment &&
            again->global_signature == sig->global_signature,
        "a signature reads back", again_text);

  MinisignPublicKey other;
  other.key_id = sig->key_id;
  other.key_id[0] ^= 1;
  const auto verified = verify_minisign(other, *sig, {});
  check(!verified, "another key id never verifies");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  key_round_trip(text);
  signature_round_trip(text);
  // The same files as the settings and manifests carry them, Base64 encoded.
  if (auto decoded = decode_base64(text)) {
    key_round_trip(*decoded);
    signature_round_trip(*decoded);
  }
  return 0;
}
