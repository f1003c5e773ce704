#pragma once
// What the library media preparation hands to the renderer: the job's private media folder and
// the downloaded assets in it.

#include <filesystem>
#include <string>
#include <vector>

namespace velmo::render {

struct PreparedAsset {
  std::string id;
  std::string file_name;  // bare name inside the folder: the asset id, ".", its extension
};

struct PreparedMedia {
  std::filesystem::path folder;
  std::vector<PreparedAsset> assets;
};

}  // namespace velmo::render
