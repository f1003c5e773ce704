#pragma once
// Library media of an export: the timeline's library sources, the backend's render plan that
// authorises them, their downloads into the job's private folder, and the "asset://" rewrite the
// renderer reads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api_origins.h"
#include "core/json.h"
#include "core/unique_fd.h"
#include "render/render_jobs.h"
#include "url/url.h"

namespace velmo::render {

struct PreparedAsset {
  std::string id;
  std::string file_name;  // bare name inside the folder: the asset id, ".", its extension
};

// Deletes the folder `name` of the open folder `parent` with everything in it when the last
// holder lets go, through descriptors: a link put at the name goes, never what it names.
class FolderRemoval {
 public:
  FolderRemoval(core::UniqueFd parent, std::string name)
      : parent_(std::move(parent)), name_(std::move(name)) {}
  ~FolderRemoval();
  FolderRemoval(const FolderRemoval&) = delete;
  FolderRemoval& operator=(const FolderRemoval&) = delete;

 private:
  core::UniqueFd parent_;
  std::string name_;
};

struct PreparedMedia {
  std::filesystem::path folder;
  std::vector<PreparedAsset> assets;
  // Set by the preparation; empty for a record that owns nothing on disk.
  std::shared_ptr<FolderRemoval> removal{};
};

inline constexpr std::size_t MAX_LAYER_DEPTH = 12;
inline constexpr std::size_t MAX_LAYERS = 1000;
inline constexpr std::size_t MAX_SOURCE_BYTES = 8192;
inline constexpr std::uint64_t MAX_PLAN_BYTES = 10485760;
inline constexpr std::uint64_t MAX_FILE_BYTES = 536870912;
inline constexpr std::uint64_t MAX_TOTAL_BYTES = 4294967296;

inline constexpr std::string_view PREPARATION_CANCELLED = "Media preparation cancelled";
inline constexpr std::string_view INVALID_AUTHORIZATION = "Invalid library download authorization";

// Appends the distinct library sources of the list and its children in the order first met;
// the counter counts layers at every level. Nothing, or the walk's message.
std::optional<std::string> collect_library_sources(const core::Json& layers, std::size_t depth,
                                                   std::size_t& counter,
                                                   std::vector<std::string>& sources);

// Same walk; every library "src" becomes "asset://" and the id the map gives it.
void rewrite_library_sources(core::Json& layers, std::size_t depth, std::size_t& counter,
                             const std::map<std::string, std::string>& asset_ids);

struct PlanAsset {
  std::string id;
  std::string source;
  std::string url;
  std::string extension;
  bool operator==(const PlanAsset&) const = default;
};

struct Plan {
  std::vector<PlanAsset> assets;
  bool operator==(const Plan&) const = default;
};

// The plan answer, strictly: one JSON value, no repeated member, four strings per asset; the
// object or the positional form. The error is the reader's own wording.
std::expected<Plan, std::string> read_plan(std::string_view body);

// The parsed URL when it is https without user name, password or fragment, else
// "Invalid library download authorization".
std::expected<url::Url, std::string> check_download_url(std::string_view text);

// Nothing when the plan covers every requested source exactly once with sound ids, extensions
// and URLs; else the message.
std::optional<std::string> check_plan(const Plan& plan, const std::vector<std::string>& sources);

struct PreparationTimings {
  std::chrono::milliseconds plan_attempt{std::chrono::seconds(15)};
  std::chrono::milliseconds bearer_wait{std::chrono::seconds(20)};
  std::chrono::milliseconds bearer_poll{50};
  std::chrono::milliseconds downloads{std::chrono::seconds(600)};
  std::chrono::milliseconds guard_poll{100};
};

struct PreparationInputs {
  std::filesystem::path job_folder;
  std::string api_base;
  backend::ApiOriginsRecord origins;
  PreparationTimings timings{};
};

// Nothing to prepare (no library layer: no request, no folder), the prepared media (the
// snapshot rewritten in place), or the failure message. A cancel taken from the channel ends it
// with "Media preparation cancelled".
std::expected<std::optional<PreparedMedia>, std::string> prepare_library_media(
    const PreparationInputs& inputs, core::Json& snapshot, ExportCredentials& credentials,
    CancelReceiver& cancel);

}  // namespace velmo::render
