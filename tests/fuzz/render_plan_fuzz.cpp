// The render plan reader and the timeline layer walk on any text. A plan that is read writes back
// in its object form and reads as the same plan; every refusal has a text. A timeline whose walk
// passes rewrites to one whose every library source is an "asset://" name, and walks again.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "fuzz_check.h"
#include "render/render_assets.h"
#include "render_plan_json.h"

namespace {

using velmo::core::Json;
using velmo::fuzz::check;
namespace render = velmo::render;

void plan_properties(std::string_view text) {
  auto plan = render::read_plan(text);
  if (!plan) {
    check(!plan.error().empty(), "a refused plan has a text", text);
    return;
  }
  const std::string written = velmo::core::write_json(velmo::testing::plan_to_json(*plan));
  auto again = render::read_plan(written);
  check(again.has_value(), "a written plan reads back", written);
  check(*again == *plan, "a written plan reads back equal", written);
  std::vector<std::string> sources;
  for (const auto& a : plan->assets) sources.push_back(a.source);
  if (auto failed = render::check_plan(*plan, sources)) {
    check(!failed->empty(), "a refused plan check has a text", written);
  }
}

void layer_properties(std::string_view text) {
  auto value = velmo::core::parse_json_strict(text, velmo::core::DuplicateKeys::refuse);
  if (!value) return;
  std::vector<std::string> sources;
  std::size_t counter = 0;
  if (auto failed = render::collect_library_sources(*value, 0, counter, sources)) {
    check(!failed->empty(), "a refused timeline has a text", text);
    return;
  }
  std::map<std::string, std::string> ids;
  for (std::size_t i = 0; i < sources.size(); ++i) ids.emplace(sources[i], "a" + std::to_string(i));
  counter = 0;
  render::rewrite_library_sources(*value, 0, counter, ids);
  std::vector<std::string> rewritten;
  counter = 0;
  check(!render::collect_library_sources(*value, 0, counter, rewritten), "a rewrite walks again");
  check(rewritten.size() == sources.size(), "the rewrite keeps one name per source");
  for (const auto& s : rewritten) check(s.starts_with("asset://a"), "rewritten to an asset", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  plan_properties(text);
  layer_properties(text);
  return 0;
}
