#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hosted_app.h"
#include "render-runtime/make_runtime.h"
#include "render/encoder_probe.h"
#include "render/render_runtime.h"

namespace velmo::render {
namespace {

using namespace std::chrono_literals;

// The program gives FFmpeg 5 s for its version and encoder list and 10 s per test encode; on a
// small, loaded machine even `ffmpeg -version` can need more, and these tests are about what the
// probe finds, not about its limits.
constexpr ProbeTimeouts kPatient{.version = 120s, .encoders = 120s, .test_encode = 120s};

TEST(CapabilityProbe, RealFfmpegListsTheCandidatesInOrderWithLibx264Usable) {
  const auto caps = probe_ffmpeg("/usr/bin/ffmpeg", kPatient);
  ASSERT_TRUE(caps.available) << caps.error.value_or("");
  EXPECT_FALSE(caps.error);
  ASSERT_TRUE(caps.version);
  EXPECT_TRUE(caps.version->starts_with("ffmpeg version")) << *caps.version;
  ASSERT_EQ(caps.encoders.size(), ENCODER_CANDIDATES.size());
  for (std::size_t i = 0; i < caps.encoders.size(); ++i) {
    EXPECT_EQ(caps.encoders[i].id, ENCODER_CANDIDATES[i].id);
    EXPECT_EQ(caps.encoders[i].usable, !caps.encoders[i].diagnostic.has_value());
  }
  EXPECT_TRUE(caps.encoders[0].listed);
  EXPECT_TRUE(caps.encoders[0].usable) << caps.encoders[0].diagnostic.value_or("");
  EXPECT_EQ(caps.encoders[0].label, "H.264 \u00b7 CPU");
  EXPECT_EQ(pick_hardware_h264_encoder("/usr/bin/ffmpeg", kPatient).back(), 4u);
}

TEST(CapabilityProbe, CommandAnswersTheRecordOfTheRuntimeFfmpeg) {
  testing::runtime_beside_executable();
  testing::TempHome home;
  testing::HostedApp app;
  // The command answers the cached probe of the runtime's FFmpeg; made here without the time
  // limits, which the command cannot be given.
  const auto runtime = render_runtime_dir();
  ASSERT_TRUE(runtime) << runtime.error();
  ASSERT_TRUE(probe_ffmpeg(*runtime / RUNTIME_FFMPEG, kPatient).available);
  auto answer = app.invoke("render_capabilities", core::Json::object(), std::chrono::seconds(60));
  ASSERT_TRUE(answer.ok()) << answer.value.dump();
  const auto& v = answer.value;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "version", "encoders", "error"}));
  EXPECT_EQ(v["available"], true);
  EXPECT_TRUE(v["error"].is_null());
  ASSERT_EQ(v["encoders"].size(), 17u);
  EXPECT_EQ(v["encoders"][0].dump(),
            R"({"id":"libx264","label":"H.264 · CPU","hardware":false,"listed":true,)"
            R"("usable":true,"diagnostic":null})");
  EXPECT_EQ(v["encoders"][16]["id"], "gif");
}

}  // namespace
}  // namespace velmo::render
