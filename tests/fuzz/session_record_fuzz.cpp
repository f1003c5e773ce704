// The stored session record: reading never fails hard; an accepted record written again reads
// back equal, and writing is a fixed point. Through an in-memory store, a record that passes the
// write rules is read back as written, and an unreadable stored text reads as nothing and is
// removed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "backend/credentials.h"
#include "core/json.h"
#include "fuzz_check.h"
#include "host/credential_store.h"

namespace {

using namespace velmo::backend;
using velmo::fuzz::check;
using velmo::host::CredentialFailure;

class MemoryStore final : public velmo::host::CredentialStore {
 public:
  std::expected<void, CredentialFailure> open() override { return {}; }
  std::expected<void, CredentialFailure> write(std::string_view target, std::string_view,
                                               std::string_view secret) override {
    entries[std::string(target)] = secret;
    return {};
  }
  std::expected<std::string, CredentialFailure> read(std::string_view target) override {
    auto it = entries.find(std::string(target));
    if (it == entries.end()) return std::unexpected(CredentialFailure::not_found);
    return it->second;
  }
  std::expected<void, CredentialFailure> remove(std::string_view target) override {
    if (entries.erase(std::string(target)) == 0) {
      return std::unexpected(CredentialFailure::not_found);
    }
    return {};
  }
  std::map<std::string, std::string> entries;
};

constexpr std::string_view kOrigin = "https://velmo.test";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto record = parse_stored_session_record(text);
  if (record) {
    const std::string written = serialize_session_record(*record);
    const auto again = parse_stored_session_record(written);
    check(again && *again == *record, "a written record reads back equal", written);
    check(serialize_session_record(*again) == written, "writing is a fixed point", written);
  }

  // The same text as what the store holds.
  MemoryStore store;
  CredentialStoreLock lock;
  const CredentialAccess access{&store, lock};
  const std::string target = *session_entry_name(kOrigin) + "." + std::string(kCredentialService);
  store.entries[target] = std::string(text);
  const auto read = read_session(access, kOrigin);
  check(read.has_value(), "reading a stored text never fails");
  check(*read == record, "the store reads as the text reads");
  check(record.has_value() == store.entries.contains(target), "an unreadable record is removed");

  // The text as the page's argument.
  const auto json = velmo::core::parse_json_strict(text, velmo::core::DuplicateKeys::refuse);
  if (!json) return 0;
  store.entries.clear();
  if (write_session(access, kOrigin, *json)) {
    const auto taken = read_session_record(*json);
    check(taken && passes_session_write_rules(*taken), "what is written passes the rules");
    const auto back = read_session(access, kOrigin);
    check(back && *back == taken, "a written session reads back equal", text);
  } else {
    check(store.entries.empty(), "a refused record stores nothing");
  }
  return 0;
}
