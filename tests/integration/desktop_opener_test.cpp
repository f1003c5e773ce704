// The desktop opener's reveal: what it would show is absolute and exists. Nothing here reaches
// the file manager, so no desktop session is needed.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "host/gtk/desktop_services.h"
#include "temp_dir.h"

namespace velmo::host::gtk {
namespace {

namespace fs = std::filesystem;

TEST(DesktopReveal, RelativePathsAreMadeAbsoluteAndMissingOnesFail) {
  testing::TempDir temp;
  fs::create_directory(temp / "folder");
  fs::create_symlink(temp / "nowhere", temp / "dangling");
  const fs::path before = fs::current_path();
  fs::current_path(temp.path());

  EXPECT_EQ(reveal_target("folder"), temp / "folder");
  EXPECT_EQ(reveal_target(temp / "dangling"), temp / "dangling");  // the link itself is there
  const auto missing = reveal_target("folder/missing.png");
  fs::current_path(before);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (temp / "folder/missing.png").string() + ": No such file or directory (os error 2)");

  // A missing file in an existing folder fails instead of opening the folder.
  DesktopOpener opener;
  const auto revealed = opener.reveal_path(temp / "folder/missing.png");
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error(), missing.error());
}

}  // namespace
}  // namespace velmo::host::gtk
