// The backend's presign and record answers of an upload, read as the flow reads them: reading
// never throws; what is read comes from one JSON text, and written again in the answer's own
// keys it reads back equal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "fuzz_check.h"
#include "upload/upload_flow.h"

namespace {

using velmo::core::Json;
using velmo::core::write_json;
using velmo::fuzz::check;
namespace upload = velmo::upload;

bool one_json_text(std::string_view body) {
  return velmo::core::parse_json_strict(body, velmo::core::DuplicateKeys::keep).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (const auto target = upload::read_upload_target(body)) {
    check(one_json_text(body), "a presign answer read is one JSON text", body);
    const std::string written =
        write_json(Json{{"uploadUrl", target->upload_url}, {"assetUrl", target->asset_url}});
    check(upload::read_upload_target(written) == target, "the target reads back equal", written);
  }
  if (const auto url = upload::read_recorded_url(body)) {
    check(one_json_text(body), "a record answer read is one JSON text", body);
    for (const char* key : {"url", "readUrl"}) {
      const std::string written = write_json(Json{{key, *url}});
      check(upload::read_recorded_url(written) == url, "the address reads back equal", written);
    }
  }
  return 0;
}
