// The window-state file: every kept window has a size within bounds and a position of both
// coordinates or none; what is read, written and read again is the same, and writing is a fixed
// point.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "host/window_state.h"

namespace {

using velmo::fuzz::check;
using namespace velmo::host;

constexpr int kMaxExtent = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const WindowStates states =
      parse_window_states(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [label, g] : states) {
    check(g.width >= 1 && g.width <= kMaxExtent && g.height >= 1 && g.height <= kMaxExtent,
          "the size is within bounds", label);
    check(g.x.has_value() == g.y.has_value(), "a position has both coordinates", label);
    if (g.x) {
      check(*g.x >= -kMaxExtent && *g.x <= kMaxExtent && *g.y >= -kMaxExtent && *g.y <= kMaxExtent,
            "the position is within bounds", label);
    }
  }
  const std::string written = write_window_states(states);
  const WindowStates again = parse_window_states(written);
  check(again == states, "the written states read back equal", written);
  check(write_window_states(again) == written, "writing is a fixed point", written);
  return 0;
}
