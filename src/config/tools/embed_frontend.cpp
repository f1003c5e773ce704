// embed_frontend <front-end folder> <output.cpp> <function>
// Writes the front end as a constant table, through a temporary file so that an interrupted run
// never leaves half a table behind.

#include <cstdio>
#include <string>

#include "config/tools/embed.h"
#include "core/temp_files.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: embed_frontend <folder> <output.cpp> <function>\n");
    return 2;
  }
  const std::filesystem::path output = argv[2];
  auto table = velmo::config::embed::generate_table(argv[1], argv[3]);
  if (!table) {
    std::fprintf(stderr, "embed_frontend: %s\n", table.error().c_str());
    return 1;
  }
  if (auto written = velmo::core::replace_file(output, *table); !written) {
    std::fprintf(stderr, "embed_frontend: cannot write %s: %s\n", output.c_str(),
                 written.error().c_str());
    return 1;
  }
  return 0;
}
