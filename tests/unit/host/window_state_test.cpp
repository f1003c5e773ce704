// The window-state keeper's file: the kept geometry written and read back, bad entries dropped,
// and the file read no further than its name.

#include "host/window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fifo_at.h"
#include "temp_dir.h"

namespace velmo::host {
namespace {

namespace fs = std::filesystem;

TEST(WindowState, KeptGeometryRoundTripsAndBadEntriesAreDropped) {
  WindowStates states;
  states["main"] = WindowGeometry{10, -20, 1320, 840, true, false};
  states["other"] = WindowGeometry{std::nullopt, std::nullopt, 800, 600, false, true};
  EXPECT_EQ(parse_window_states(write_window_states(states)), states);

  const struct {
    const char* text;
    std::size_t kept;
  } cases[] = {
      {"", 0},
      {"[]", 0},
      {"{\"main\":5}", 0},
      {"{\"main\":{\"width\":0,\"height\":10}}", 0},
      {"{\"main\":{\"width\":100}}", 0},
      {"{\"main\":{\"width\":1e3,\"height\":10}}", 0},
      {"{\"main\":{\"width\":100,\"height\":99999999}}", 0},
      {"{\"main\":{\"width\":100,\"height\":100,\"x\":5,\"visible\":true}}", 1},
      // A window's own key twice drops the window; a repeat inside what is ignored does not.
      {R"({"main":{"width":100,"height":100,"width":100},"b":{"width":1,"height":1}})", 1},
      {R"({"main":{"width":100,"height":100,"v":{"a":1,"a":1},"v":0}})", 1},
      // One label twice leaves it open which is meant.
      {R"({"main":{"width":100,"height":100},"main":{"width":100,"height":100}})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_window_states(c.text).size(), c.kept) << c.text;
  // A lone coordinate is no position.
  EXPECT_FALSE(parse_window_states(cases[7].text)["main"].x);
}

// The keeper's file is the program's own: a link there is not read through, and a FIFO there does
// not stop the main thread.
TEST(WindowState, TheFileIsReadNoFurtherThanItsName) {
  testing::TempDir dir;
  const fs::path outside = dir / "outside.json";
  std::ofstream(outside) << R"({"main":{"width":100,"height":100}})";
  const fs::path file = dir / "state" / ".window-state.json";
  fs::create_directories(file.parent_path());
  EXPECT_EQ(read_window_state_file(outside).size(), 1u);
  fs::create_symlink(outside, file);
  EXPECT_TRUE(read_window_state_file(file).empty());
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  WindowStates read;
  EXPECT_TRUE(testing::returns_despite_fifo(file, [&] { read = read_window_state_file(file); }));
  EXPECT_TRUE(read.empty());
}

}  // namespace
}  // namespace velmo::host
