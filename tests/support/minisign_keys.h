#pragma once
// Key pairs and signatures made by Debian's minisign at test time, in a temporary folder.

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "temp_dir.h"
#include "updater/updater.h"

namespace velmo::testing {

inline std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

inline std::string base64_of(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Checks bytes against a Base64 signature file with a Base64 public key, as the updater's settings
// and manifests carry them.
inline std::expected<void, std::string> verify_package(std::string_view pubkey_b64,
                                                       std::string_view signature_b64,
                                                       std::span<const std::uint8_t> bytes) {
  auto signing = updater::read_signing(pubkey_b64, signature_b64);
  if (!signing) return std::unexpected(std::move(signing.error()));
  return updater::verify_minisign(signing->key, signing->signature, bytes);
}

// One key pair; sign() writes the message to a file and signs it, prehashed ("ED", minisign's
// default) or in the legacy form ("Ed").
class MinisignKeys {
 public:
  MinisignKeys() {
    run("minisign -G -W -p " + quoted(dir_.path() / "key.pub") + " -s " +
        quoted(dir_.path() / "key.sec") + " >/dev/null");
  }

  std::string public_key_file() const { return read_file_text(dir_.path() / "key.pub"); }
  std::string pubkey_b64() const { return base64_of(public_key_file()); }

  std::string sign(std::string_view message, bool legacy = false,
                   std::string_view trusted_comment = "velmo test") {
    const auto file = dir_.path() / ("m" + std::to_string(count_++));
    std::ofstream(file, std::ios::binary)
        .write(message.data(), static_cast<std::streamsize>(message.size()));
    return sign_file(file, legacy, trusted_comment);
  }
  // The signature file of a message already on disk (one too large to hold in memory).
  std::string sign_file(const std::filesystem::path& file, bool legacy = false,
                        std::string_view trusted_comment = "velmo test") {
    const auto signature = dir_.path() / ("s" + std::to_string(count_++));
    run("minisign -S -W " + std::string(legacy ? "-l " : "") + "-s " +
        quoted(dir_.path() / "key.sec") + " -t '" + std::string(trusted_comment) + "' -m " +
        quoted(file) + " -x " + quoted(signature) + " >/dev/null");
    return read_file_text(signature);
  }
  std::string sign_b64(std::string_view message, bool legacy = false) {
    return base64_of(sign(message, legacy));
  }

 private:
  static std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
  static void run(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("failed: " + command);
    }
  }

  TempDir dir_{"velmo-minisign"};
  int count_ = 0;
};

}  // namespace velmo::testing
