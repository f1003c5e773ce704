/*
 * Checks how the renderer's runtime folder is found and how the result is reported. The lookup is
 * given a resource folder, requires the runtime's files inside it, and returns either the resolved
 * path or an error text that the status JSON carries. Tests build a complete folder and damage it
 * one way at a time. The last one goes through the app command instead, with the runtime placed
 * beside the test program.
 */
#include "render/render_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hosted_app.h"
#include "render-runtime/make_runtime.h"
#include "temp_dir.h"

namespace velmo::render {
namespace {

namespace fs = std::filesystem;

TEST(RenderRuntime, FolderCheckTable) {
  struct Case {
    const char* name;
    // Receives the runtime folder itself, not its parent, and breaks one thing in a folder that
    // was complete.
    void (*spoil)(const fs::path& runtime);
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"complete, node a link to a file elsewhere", [](const fs::path&) {}, nullptr},
      {"only the last file missing", [](const fs::path& r) { fs::remove(r / "manifest.json"); },
       RUNTIME_MISSING.data()},
      {"worker script is a folder",
       [](const fs::path& r) {
         fs::remove(r / "worker.cjs");
         fs::create_directory(r / "worker.cjs");
       },
       RUNTIME_MISSING.data()},
      {"ffprobe a dangling link",
       [](const fs::path& r) {
         fs::remove(r / "binaries/ffprobe");
         fs::create_symlink(r / "nowhere", r / "binaries/ffprobe");
       },
       RUNTIME_MISSING.data()},
      {"names with \".exe\" do not count",
       [](const fs::path& r) { fs::rename(r / "binaries/ffmpeg", r / "binaries/ffmpeg.exe"); },
       RUNTIME_MISSING.data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so the damage done by one cannot make the next fail.
    testing::TempDir dir("velmo-runtime");
    testing::make_runtime_folder(dir / "render-runtime");
    c.spoil(dir / "render-runtime");
    auto got = render_runtime_dir_in(dir.path());
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, dir / "render-runtime");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(RenderRuntime, CanonicalPathThroughLinkedResourceFolder) {
  testing::TempDir dir("velmo-runtime");
  testing::make_runtime_folder(dir / "real/render-runtime");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  // The folder is reached through a link and a trailing "./"; the answer must name the real
  // location without either.
  auto got = render_runtime_dir_in(dir / "linked/./");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, dir / "real/render-runtime");
}

TEST(RenderRuntime, StatusJson) {
  // No resource folder at all and a folder without the runtime are different errors; the second is
  // checked below.
  EXPECT_EQ(core::write_json(
                runtime_status_to_json(runtime_status_of(render_runtime_dir_in(std::nullopt)))),
            R"({"available":false,"error":"Renderer resources are unavailable"})");
  testing::TempDir dir("velmo-runtime");
  EXPECT_EQ(core::write_json(
                runtime_status_to_json(runtime_status_of(render_runtime_dir_in(dir.path())))),
            std::string(R"({"available":false,"error":")") + std::string(RUNTIME_MISSING) + "\"}");
}

TEST(RenderRuntime, CommandFindsTheRuntimeBesideTheProgram) {
  // Has to run before the status command is invoked, which looks for these files on disk.
  testing::runtime_beside_executable();
  testing::TempHome home;
  testing::HostedApp app;
  auto answer = app.invoke("render_runtime_status");
  ASSERT_TRUE(answer.ok()) << answer.value.dump();
  EXPECT_EQ(answer.value.dump(), R"({"available":true,"error":null})");
}

}  // namespace
}  // namespace velmo::render
