#pragma once
// A gui test whose scenario runs the program once for all its cases: `Derived::run(Observed&)`
// runs before the first case and the cases read `seen_`. Without a display every case is skipped.
// Also a shell command's output and a file's text, for the scenarios.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace velmo::gui {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

template <class Derived, class Observed>
class OnceScenario : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY") == nullptr) return;
    seen_ = std::make_unique<Observed>();
    Derived::run(*seen_);
  }
  static void TearDownTestSuite() { seen_.reset(); }
  void SetUp() override {
    if (!seen_) GTEST_SKIP() << "no display: run the gui tier under xvfb-run";
  }

  static inline std::unique_ptr<Observed> seen_;
};

}  // namespace velmo::gui
