/*
 * Checks which export settings are accepted for which encoder, what a refusal says, and how many
 * frames an export will have. Options start as JSON text, go through the parser and then the
 * validator, which reports the first broken rule and otherwise returns the options as they came.
 * Many limits depend on the encoder: the largest side, the frame rates, the quality range, the
 * pixel formats, and whether a rate setting applies at all.
 */
#include "render/export_options.h"

#include <gtest/gtest.h>

namespace velmo::render {
namespace {

ExportOptions options_of(const char* json) {
  auto parsed = parse_export_options(core::Json::parse(json));
  // The message is evaluated only if the check fails, so error() is not called on a successful
  // parse.
  EXPECT_TRUE(parsed) << json << ": " << parsed.error();
  // parsed holds an optional inside a result, and both must be filled before the double
  // dereference. Otherwise plain defaults let the test go on.
  return parsed && *parsed ? **parsed : ExportOptions{};
}

// Many rows sit right at a limit or just beyond it: CRF 0 passes for libx264 but not for h264_qsv,
// whose range starts at 1. rateControl may be an object with its keys in any order, or an array of
// mode and value.
TEST(ExportOptionsCheck, Table) {
  struct Case {
    const char* encoder;
    const char* options;  // nullptr: no options
    // With zero the frame count cannot be rescaled: 864000 then stands as it is and passes, even
    // at 60 fps.
    std::uint64_t timeline_fps;
    // Counted in frames of the timeline, so 864000 at 30 fps become 1728000 at 60 and are refused,
    // while an export at 30 keeps 864000 and passes.
    std::uint64_t duration;
    const char* error;  // "" passes
  };
  // Order matters where one row breaks several rules: 14 by 14 names the width, and a lone gif
  // width of 1921 is refused for its missing height, not for its size.
  const Case cases[] = {
      {"nope", nullptr, 30, 90, ""},
      {"nope", "{}", 30, 90, "Unsupported video encoder"},
      {"LIBX264", "{}", 30, 90, "Unsupported video encoder"},
      {"libx264", R"({"width":1920})", 30, 90, "Set the export width and height together."},
      {"libx264", R"({"height":1080})", 30, 90, "Set the export width and height together."},
      {"libx264", R"({"width":1921,"height":1080})", 30, 90,
       "Export dimensions must be even numbers."},
      {"libx264", R"({"width":14,"height":14})", 30, 90,
       "Export width must be between 16 and 7680."},
      {"libx264", R"({"width":16,"height":7682})", 30, 90,
       "Export height must be between 16 and 7680."},
      {"libx264", R"({"width":16,"height":16})", 30, 90, ""},
      {"libx264", R"({"width":7680,"height":7680})", 30, 90, ""},
      {"h264_nvenc", R"({"width":4096,"height":2160})", 30, 90, ""},
      {"h264_nvenc", R"({"width":4098,"height":2160})", 30, 90,
       "This encoder supports at most 4096 pixels on either side."},
      {"hevc_nvenc", R"({"width":7680,"height":4320})", 30, 90, ""},
      {"gif", R"({"width":1920,"height":1080,"fps":50})", 30, 90, ""},
      {"gif", R"({"width":2000,"height":1000})", 30, 90,
       "This encoder supports at most 1920 pixels on either side."},
      {"gif", R"({"fps":60})", 30, 90, "Export frame rate must be between 5 and 50."},
      {"libvpx-vp9", R"({"fps":4})", 30, 90, "Export frame rate must be between 5 and 120."},
      {"libx264", R"({"fps":120})", 30, 90, ""},
      {"libx264", R"({"fps":60})", 30, 864000,
       "This export would exceed the maximum number of frames."},
      {"libx264", R"({"fps":30})", 30, 864000, ""},
      {"libx264", R"({"fps":60})", 0, 864000, ""},
      {"libx264", R"({"fps":120})", 1, 18446744073709551615ull,
       "This export would exceed the maximum number of frames."},
      {"libx264", R"({"rateControl":{"mode":"crf","value":0}})", 30, 90, ""},
      {"h264_qsv", R"({"rateControl":{"value":0,"mode":"crf"}})", 30, 90,
       "Quality (CRF) must be between 1 and 51."},
      {"libvpx-vp9", R"({"rateControl":["crf",63]})", 30, 90, ""},
      {"libsvtav1", R"({"rateControl":["crf",63]})", 30, 90, ""},
      {"libx265", R"({"rateControl":["crf",63]})", 30, 90,
       "Quality (CRF) must be between 0 and 51."},
      {"av1_nvenc", R"({"rateControl":["crf",63]})", 30, 90,
       "Quality (CRF) must be between 1 and 51."},
      {"prores_ks", R"({"rateControl":["bitrate",5000]})", 30, 90,
       "This format does not use a quality or bitrate setting."},
      {"gif", R"({"rateControl":{"mode":"crf","value":10}})", 30, 90,
       "This format does not use a quality or bitrate setting."},
      {"libx264", R"({"rateControl":["bitrate",99]})", 30, 90,
       "Video bitrate must be between 100 and 400000."},
      {"libx264", R"({"rateControl":["bitrate",400001]})", 30, 90,
       "Video bitrate must be between 100 and 400000."},
      {"libx264", R"({"rateControl":["bitrate",100]})", 30, 90, ""},
      {"libx264", R"({"rateControl":{"kbps":400000,"mode":"bitrate"}})", 30, 90, ""},
      {"libx264", R"({"speed":"Fast"})", 30, 90, "Unsupported speed preset."},
      {"libx264", R"({"speed":"quality"})", 30, 90, ""},
      {"libx264", R"({"audioBitrateKbps":63})", 30, 90,
       "Audio bitrate must be between 64 and 512."},
      {"libx264", R"({"audioBitrateKbps":513})", 30, 90,
       "Audio bitrate must be between 64 and 512."},
      {"libx264", R"([null,null,null,null,null,64])", 30, 90, ""},
      {"libx264", R"({"audioBitrateKbps":512})", 30, 90, ""},
      {"libx265", R"({"pixelFormat":"yuv420p10le"})", 30, 90, ""},
      {"libx264", R"({"pixelFormat":"yuv420p10le"})", 30, 90,
       "That pixel format is not available for this encoder."},
      {"hevc_nvenc", R"({"pixelFormat":"yuv420p10le"})", 30, 90,
       "That pixel format is not available for this encoder."},
      {"gif", R"({"pixelFormat":"rgb24"})", 30, 90,
       "That pixel format is not available for this encoder."},
      {"prores_ks", R"({"pixelFormat":"yuv420p"})", 30, 90,
       "That pixel format is not available for this encoder."},
      {"libx264", R"({"proresProfile":"hq"})", 30, 90,
       "A ProRes profile only applies to ProRes exports."},
      {"prores_ks", R"({"proresProfile":"HQ"})", 30, 90, "Unsupported ProRes profile."},
      {"prores_ks", R"({"proresProfile":"hq","pixelFormat":"yuv444p10le"})", 30, 90,
       "4:4:4 pixels require the ProRes 4444 profile."},
      {"prores_ks", R"({"pixelFormat":"yuv444p10le"})", 30, 90, ""},
      {"prores_ks", R"({"proresProfile":"4444","pixelFormat":"yuv444p10le"})", 30, 90, ""},
      // Only the first failing check speaks.
      {"gif", R"({"width":1921,"fps":200,"speed":"x"})", 30, 90,
       "Set the export width and height together."},
      {"libx264", R"({"speed":"x","audioBitrateKbps":1})", 30, 90, "Unsupported speed preset."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " " + (c.options ? c.options : "none"));
    std::optional<ExportOptions> options;
    // Without options the value stays nullopt, which the validator treats differently from an
    // empty object: the unknown encoder of the first two rows passes with the one and fails with
    // the other.
    if (c.options) options = options_of(c.options);
    auto got = validate_export_options(c.encoder, options, c.timeline_fps, c.duration);
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << got.error();
      // The options must come back unchanged: the validator fills in no defaults and corrects no
      // value.
      EXPECT_EQ(*got, options);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ExportOptionsCheck, FormatsOfTheSeventeenEncoders) {
  EXPECT_EQ(export_format_for_encoder("libvpx-vp9")->extension, "webm");
  EXPECT_EQ(export_format_for_encoder("prores_ks")->extension, "mov");
  EXPECT_EQ(export_format_for_encoder("gif")->family, CodecFamily::GIF);
  // This encoder and the next both write AV1; the flag tells the hardware one from the software
  // one.
  EXPECT_TRUE(export_format_for_encoder("av1_amf")->hardware);
  EXPECT_FALSE(export_format_for_encoder("libaom-av1")->hardware);
  EXPECT_EQ(export_format_for_encoder("x").error(), "Unsupported video encoder");
}

TEST(ExportOptionsCheck, ExportedFrameCount) {
  EXPECT_EQ(exported_frame_count(90, 30, std::nullopt), 90u);
  // The count is duration times export rate over timeline rate: 90 * 60 / 30 = 180.
  EXPECT_EQ(exported_frame_count(90, 30, options_of(R"({"fps":60})")), 180u);
  EXPECT_EQ(exported_frame_count(91, 30, options_of(R"({"fps":25})")), 75u);  // 75.83 cut
  // A timeline rate of 0 would mean a division by zero, so the duration is returned as it is.
  EXPECT_EQ(exported_frame_count(90, 0, options_of(R"({"fps":60})")), 90u);
  // Options without a frame rate keep the timeline's count.
  EXPECT_EQ(exported_frame_count(90, 30, options_of(R"({"width":16,"height":16})")), 90u);
}

}  // namespace
}  // namespace velmo::render
