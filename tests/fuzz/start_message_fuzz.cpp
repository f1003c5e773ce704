// The line a later start hands to the running instance: any bytes as arguments and folder come
// back exactly; a decoded message encodes to one line that decodes to the same message, and
// encoding is a fixed point.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "host/gtk/single_instance.h"

namespace {

using velmo::fuzz::check;
using velmo::host::gtk::decode_start_message;
using velmo::host::gtk::encode_start_message;
using velmo::host::gtk::StartMessage;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const StartMessage raw{{"velmo", bytes}, bytes};
  check(decode_start_message(encode_start_message(raw)) == raw, "any bytes survive the line",
        bytes);

  const auto message = decode_start_message(bytes);
  if (!message) return 0;
  const std::string line = encode_start_message(*message);
  check(line.ends_with('\n') && line.find('\n') == line.size() - 1, "the message is one line",
        line);
  const auto again = decode_start_message(line);
  check(again && *again == *message, "the line decodes to the same message", line);
  check(encode_start_message(*again) == line, "encoding is a fixed point", line);
  return 0;
}
