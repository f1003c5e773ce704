// Renderer worker lines: an accepted line is one JSON value naming one of the four event
// types, object or array form; the event written again in the other form reads back the same.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "fuzz_check.h"
#include "render/worker_events.h"

namespace {

using velmo::core::Json;
using velmo::fuzz::check;
using namespace velmo::render;

Json optional_number(const std::optional<std::uint32_t>& n) {
  return n ? Json(*n) : Json(nullptr);
}

// The object form; the array form is the same values in declared order after the type.
Json as_object(const WorkerEvent& event) {
  return std::visit(
      [](const auto& e) -> Json {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, WorkerProgress>) {
          return Json{{"type", "progress"},
                      {"stage", e.stage},
                      {"progress", e.progress},
                      {"renderedFrames", e.rendered_frames},
                      {"encodedFrames", e.encoded_frames},
                      {"totalFrames", e.total_frames}};
        } else if constexpr (std::is_same_v<T, WorkerDone>) {
          return Json{{"type", "done"},
                      {"outputPath", e.output_path},
                      {"size", e.size},
                      {"frames", e.frames},
                      {"width", optional_number(e.width)},
                      {"height", optional_number(e.height)},
                      {"fps", optional_number(e.fps)}};
        } else if constexpr (std::is_same_v<T, WorkerError>) {
          return Json{{"type", "error"}, {"message", e.message}};
        } else {
          return Json{{"type", "cancelled"}};
        }
      },
      event);
}

Json as_array(const WorkerEvent& event) {
  static constexpr const char* kOrder[] = {
      "type", "stage",  "progress", "renderedFrames", "encodedFrames", "totalFrames", "outputPath",
      "size", "frames", "width",    "height",         "fps",           "message"};
  const Json object = as_object(event);
  Json out = Json::array();
  for (const char* key : kOrder) {
    if (object.contains(key)) out.push_back(object[key]);
  }
  return out;
}

void check_reads_back(const Json& expected, const Json& form) {
  const std::string text = velmo::core::write_json(form) + "\n";
  const auto again = parse_worker_event(text);
  check(again.has_value(), "a written event reads back", text);
  check(as_object(*again) == expected, "the event reads back the same", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto event = parse_worker_event(line);
  if (!event) return 0;

  // Repeats are the reader's to judge, among the event's own members only.
  const auto value = velmo::core::parse_json_strict(line, velmo::core::DuplicateKeys::keep);
  check(value.has_value(), "an accepted line is one JSON value", line);
  const Json object = as_object(*event);
  const Json& type = value->is_object() ? (*value)["type"] : (*value)[0];
  check(type == object["type"], "the event is of the type the line names", line);
  check_reads_back(object, object);
  check_reads_back(object, as_array(*event));
  return 0;
}
