/*
 * Follows library media from timeline layers to a checked download plan. One walk gathers the
 * distinct sources of nested layer JSON and another replaces them with asset ids, while a plan
 * body is read from JSON and then checked against the requested sources. Most tests are tables
 * whose rows hold an input and the message it must give, with an empty optional for success. The
 * last test covers the small helpers that start an export, for file names, job ids and integer
 * fields.
 */
#include "render/render_assets.h"

#include <gtest/gtest.h>

#include "render/render_start.h"
#include "render_plan_json.h"

namespace velmo::render {
namespace {

using core::Json;

// A layer list nested `levels` deep below the top list.
Json nested(std::size_t levels) {
  // The video sits below all the groups, so nested(0) is a list with just the video, and
  // nested(12) puts its list at depth 12 when the top list is depth 0.
  Json layer = {{"type", "video"}, {"src", "deep"}};
  for (std::size_t i = 0; i < levels; ++i) layer = {{"type", "group"}, {"children", {layer}}};
  return Json::array({layer});
}

// Starts at depth 0 with a fresh counter, so calls do not share limits. The result is the refusal
// message, or empty when the walk passes; out receives whatever was gathered, even after a
// refusal.
std::optional<std::string> collect(const Json& layers, std::vector<std::string>* out = nullptr) {
  std::vector<std::string> sources;
  std::size_t counter = 0;
  auto failed = collect_library_sources(layers, 0, counter, sources);
  if (out) *out = sources;
  return failed;
}

TEST(LibraryLayers, WalkCollectsDistinctSourcesAndEnforcesItsLimits) {
  std::vector<std::string> sources;
  // The number 7 is skipped rather than refused, and "Video" does not match since types are
  // case-sensitive. The sound layer gives its own source before its children are walked, and the
  // second "a" is dropped, which leaves a, b, c in order of first sight.
  EXPECT_FALSE(collect(Json::parse(R"([
      {"type":"video","src":"a"}, 7, {"type":"Video","src":"ignored"},
      {"type":"sound","src":"b","children":[{"type":"image","src":"a"},{"type":"image","src":"c"}]}
    ])"),
                       &sources));
  EXPECT_EQ(sources, (std::vector<std::string>{"a", "b", "c"}));

  const std::string longest(8192, 's');
  struct Case {
    const char* name;
    Json layers;
    std::optional<std::string> message;
  };
  // Both limits are tested on each side of the edge. Empty objects count as layers although they
  // have no source. The count runs across levels: one parent plus its 1000 children makes 1001, so
  // neither list alone is too long but the walk is refused.
  const Case cases[] = {
      {"12 levels", nested(12), std::nullopt},
      {"13 levels", nested(13), "Timeline nesting exceeds 12 levels."},
      {"1000 layers", Json(std::vector<Json>(1000, Json::object())), std::nullopt},
      {"1001 layers", Json(std::vector<Json>(1001, Json::object())),
       "Timeline exceeds 1000 layers."},
      {"1001 counted across levels",
       Json::array({{{"children", Json(std::vector<Json>(1000, Json::object()))}}}),
       "Timeline exceeds 1000 layers."},
      {"not a list", Json::object(), "Invalid timeline layers"},
      {"null children", Json::parse(R"([{"children":null}])"), "Invalid timeline layers"},
      {"src of 8192 bytes", Json::array({{{"type", "image"}, {"src", longest}}}), std::nullopt},
      {"src of 8193 bytes", Json::array({{{"type", "image"}, {"src", longest + "s"}}}),
       "A timeline layer is missing its library media."},
      {"empty src", Json::parse(R"([{"type":"image","src":""}])"),
       "A timeline layer is missing its library media."},
      {"missing src", Json::parse(R"([{"type":"sound"}])"),
       "A timeline layer is missing its library media."},
      {"src not a string", Json::parse(R"([{"type":"sound","src":3}])"),
       "A timeline layer is missing its library media."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect(c.layers), c.message);
  }
}

TEST(LibraryLayers, RewriteTouchesOnlyLibrarySources) {
  // The text layer keeps its "a" although the map has an entry for it, because the type decides
  // and not the value. The member "x" must survive, and the sound nested under the image is
  // rewritten to the same id as the top video.
  Json layers = Json::parse(R"([{"type":"video","src":"a","x":1},{"type":"text","src":"a"},
      {"type":"image","src":"b","children":[{"type":"sound","src":"a"}]}])");
  std::size_t counter = 0;
  rewrite_library_sources(layers, 0, counter, {{"a", "A1"}, {"b", "B2"}});
  EXPECT_EQ(layers, Json::parse(R"([{"type":"video","src":"asset://A1","x":1},
      {"type":"text","src":"a"},
      {"type":"image","src":"asset://B2","children":[{"type":"sound","src":"asset://A1"}]}])"));
}

// The defaults pass the plan check, so a table row spells out just the field it is about. Two
// assets built from defaults share one url and extension, which the rows with a repeated id rely
// on.
PlanAsset asset(std::string id, std::string source, std::string url = "https://m.test/f",
                std::string extension = "png") {
  return {std::move(id), std::move(source), std::move(url), std::move(extension)};
}

TEST(RenderPlan, ReaderTakesBothFormsAndRefusesLooseAnswers) {
  const Plan expected{{asset("a1", "s", "https://m.test/f", "png")}};
  EXPECT_EQ(read_plan(R"({"assets":[{"id":"a1","source":"s","url":"https://m.test/f",
      "extension":"png","extra":1}],"more":true})"),
            expected);
  // In the array form position replaces the key: the outer array is the plan, the next its asset
  // list, and the innermost one asset as id, source, url, extension.
  EXPECT_EQ(read_plan(R"([[["a1","s","https://m.test/f","png"]]])"), expected);
  // What the plan and its assets skip may repeat keys.
  EXPECT_EQ(read_plan(R"({"assets":[{"id":"a1","source":"s","url":"https://m.test/f",
      "extension":"png","extra":{"k":1,"k":2},"more":1,"more":2}],"more":{"k":1,"k":2}})"),
            expected);
  EXPECT_EQ(read_plan(testing::plan_to_json(expected).dump()), expected);

  // Unknown keys may be skipped, but a known key may be neither repeated, missing nor of the wrong
  // type. An asset array one element short and text after the closing brace are refused too.
  const char* refused[] = {
      R"({"assets":[],"assets":[]})",
      R"({"other":[]})",
      R"({"assets":[{"id":"a1","source":"s","url":"u"}]})",
      R"({"assets":[{"id":"a1","id":"a2","source":"s","url":"u","extension":"png"}]})",
      R"({"assets":[{"id":"a1","source":"s","url":"u","extension":"png","extension":"png"}]})",
      R"({"assets":[{"id":1,"source":"s","url":"u","extension":"png"}]})",
      R"({"assets":[["a1","s","u"]]})",
      R"({"assets":[]} x)",
      R"({"assets":{}})",
      R"("assets")",
  };
  for (const char* body : refused) {
    SCOPED_TRACE(body);
    auto plan = read_plan(body);
    // Stops here if a body was accepted, since there would be no error to read on the next line.
    ASSERT_FALSE(plan);
    EXPECT_FALSE(plan.error().empty());
  }
}

TEST(RenderPlan, ChecksCoverEveryRequestedSourceOnce) {
  const std::vector<std::string> sources = {"s1", "s2"};
  const std::string invalid(INVALID_AUTHORIZATION);
  struct Case {
    const char* name;
    std::vector<PlanAsset> assets;
    std::optional<std::string> message;
  };
  // One id may serve two sources when url and extension agree, because both then mean the same
  // file. Too few assets has a message of its own; the other faults share one. Two assets for "s1"
  // match the requested count of two yet leave "s2" uncovered, so the count alone is not enough.
  const Case cases[] = {
      {"sound", {asset("a1", "s1"), asset("b_2-Z", "s2", "https://m.test/g", "flac")}, {}},
      {"one id for both with the same file", {asset("a1", "s1"), asset("a1", "s2")}, {}},
      {"one id with different urls",
       {asset("a1", "s1"), asset("a1", "s2", "https://m.test/other")},
       invalid},
      {"one id with different extensions",
       {asset("a1", "s1"), asset("a1", "s2", "https://m.test/f", "jpg")},
       invalid},
      {"fewer assets", {asset("a1", "s1")}, "Library download authorization was incomplete."},
      {"source not requested", {asset("a1", "s1"), asset("b2", "s3")}, invalid},
      {"two assets for one source", {asset("a1", "s1"), asset("b2", "s1")}, invalid},
      {"id of 101 bytes", {asset("a1", "s1"), asset(std::string(101, 'i'), "s2")}, invalid},
      {"id of 100 bytes", {asset("a1", "s1"), asset(std::string(100, 'i'), "s2")}, {}},
      {"empty id", {asset("a1", "s1"), asset("", "s2")}, invalid},
      {"id with a dot", {asset("a1", "s1"), asset("b.2", "s2")}, invalid},
      {"upper-case extension",
       {asset("a1", "s1"), asset("b2", "s2", "https://m.test/g", "JPG")},
       invalid},
      {"unknown extension",
       {asset("a1", "s1"), asset("b2", "s2", "https://m.test/g", "exe")},
       invalid},
      {"http url", {asset("a1", "s1"), asset("b2", "s2", "http://m.test/g")}, invalid},
      {"user name", {asset("a1", "s1"), asset("b2", "s2", "https://u@m.test/g")}, invalid},
      {"password", {asset("a1", "s1"), asset("b2", "s2", "https://u:p@m.test/g")}, invalid},
      {"fragment", {asset("a1", "s1"), asset("b2", "s2", "https://m.test/g#f")}, invalid},
      {"not a url", {asset("a1", "s1"), asset("b2", "s2", "m.test/g")}, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_plan(Plan{c.assets}, sources), c.message);
  }
}

TEST(StartChecks, NamesIdsAndIntegerFields) {
  // Only the last extension is replaced, so "trailer.final.mov" keeps ".final". A name that is
  // just a leading dot and letters has no extension, hence ".mov.mp4", and folders in front of the
  // name are dropped.
  EXPECT_EQ(suggested_file_name("trailer.final.mov", "mp4"), "trailer.final.mp4");
  EXPECT_EQ(suggested_file_name("", "mp4"), "video.mp4");
  EXPECT_EQ(suggested_file_name(".mov", "mp4"), ".mov.mp4");
  EXPECT_EQ(suggested_file_name("dir/clip.webm", "gif"), "clip.gif");

  // The extension comes back in lower case. A trailing dot, no dot, or a dot that starts the name
  // all give an empty string.
  EXPECT_EQ(destination_extension("/tmp/Clip.MP4"), "mp4");
  EXPECT_EQ(destination_extension("/tmp/clip."), "");
  EXPECT_EQ(destination_extension("/tmp/clip"), "");
  EXPECT_EQ(destination_extension("/tmp/.mp4"), "");

  const auto id = new_render_job_id();
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("render-1") && id->ends_with("00")) << *id;

  const Json v = Json::parse(R"({"a":30,"b":-1,"c":1.5,"d":"30"})");
  EXPECT_EQ(json_u64_field(v, "a"), 30u);
  // Negative, fractional, text and missing values all read as 0, so a caller cannot tell them from
  // a real zero. A value that is not an object does the same below.
  for (const char* key : {"b", "c", "d", "missing"}) EXPECT_EQ(json_u64_field(v, key), 0u) << key;
  EXPECT_EQ(json_u64_field(Json::array({30}), "a"), 0u);
}

}  // namespace
}  // namespace velmo::render
