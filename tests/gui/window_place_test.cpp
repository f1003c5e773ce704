// Where a kept window position still holds: its title bar wholly on the monitors' work areas.

#include <gtest/gtest.h>

#include <vector>

#include "host/gtk/window_state_keeper.h"

namespace velmo::host::gtk {
namespace {

TEST(TitleBarOn, HoldsOnlyWhereTheWholeBarLiesOnTheWorkAreas) {
  // Two monitors side by side, the second lower, each with a panel taking its top 30 pixels.
  const std::vector<GdkRectangle> areas = {{0, 30, 1600, 970}, {1600, 230, 1920, 1050}};
  struct Case {
    const char* what;
    int x, y, width;
    bool on;
  };
  const Case cases[] = {
      {"inside the first", 100, 120, 1100, true},
      {"at the first's top left", 0, 30, 1100, true},
      {"filling the first's bottom right", 500, 1000 - kTitleBarHeight, 1100, true},
      {"under the panel", 100, 29, 1100, false},
      {"one pixel off the left", -1, 120, 1100, false},
      {"below the first", 100, 1000 - kTitleBarHeight + 1, 1100, false},
      {"across both, on each", 1000, 300, 1100, true},
      {"across both, above the second", 1000, 200, 1100, false},
      {"on the second alone", 2400, 1200, 1100, true},
      {"an unplugged monitor", 2400, 1400, 1100, false},
      {"wider than both", 0, 300, 4000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(title_bar_on(c.x, c.y, c.width, areas), c.on) << c.what;
  }
  EXPECT_FALSE(title_bar_on(0, 0, 100, {})) << "no monitor";
}

}  // namespace
}  // namespace velmo::host::gtk
