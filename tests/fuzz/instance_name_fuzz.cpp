// The instance folder's name from a machine id and a host name read from the system: whatever
// their bytes, the name is one plain name of letters, digits, "-" and ".", beginning with
// "instance", and only a well-formed id or host name makes it longer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_folders.h"
#include "fuzz_check.h"

namespace {

using velmo::core::instance_folder_name;
using velmo::fuzz::check;

void check_name(const std::string& name, const std::string& input) {
  check(name.starts_with("instance"), "the name begins with instance", input);
  check(name.size() <= std::string_view("instance-host-").size() + 64, "the name is short", input);
  check(std::ranges::all_of(name,
                            [](char c) {
                              return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                                     c == '.';
                            }),
        "the name holds only plain characters", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The first half as the machine id, the rest as the host name, and each alone.
  const std::string id = bytes.substr(0, size / 2);
  const std::string host = bytes.substr(size / 2);
  check_name(instance_folder_name(id, host), bytes);
  const std::string from_id = instance_folder_name(bytes, std::nullopt);
  check_name(from_id, bytes);
  check(from_id == "instance" || from_id.size() == std::string_view("instance-").size() + 32,
        "an id names the folder by its 32 digits", bytes);
  check_name(instance_folder_name(std::nullopt, bytes), bytes);
  return 0;
}
