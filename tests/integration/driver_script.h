#pragma once
// Lines of the ipc driver's input for black-box tests, and the driver run in the background.

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver_process.h"

namespace velmo::driver_script {

namespace fs = std::filesystem;
using core::Json;

inline Json call(const std::string& id, const std::string& cmd, Json args = Json::object()) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

inline Json raw_call(const std::string& id, const std::string& cmd, std::string_view body,
                     Json headers = Json::object()) {
  std::string b64(4 * ((body.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(body.data()),
                                static_cast<int>(body.size()));
  b64.resize(static_cast<std::size_t>(n));
  return Json{{"id", id}, {"cmd", cmd}, {"body_b64", b64}, {"headers", std::move(headers)}};
}

inline Json dialog(Json answer) {
  return Json{{"control", "dialog"}, {"answer", std::move(answer)}};
}
inline Json await(const std::string& id) {
  return Json{{"control", "await"}, {"id", id}};
}
inline Json sleep_ms(int ms) {
  return Json{{"control", "sleep"}, {"ms", ms}};
}

inline Json error_record(const char* code, const char* message) {
  return Json{{"code", code}, {"message", message}};
}

inline std::string b64_of(std::string_view text) {
  return raw_call("", "", text)["body_b64"];
}

inline fs::path write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The driver in a thread of its own, so that a test can change the disk while the driver waits in
// a "sleep" line of its input.
class BackgroundDriver {
 public:
  BackgroundDriver(std::vector<Json> input, fs::path home)
      : home_(std::move(home)),
        thread_([this, input = std::move(input)] { run_ = testing::run_driver(input, home_); }) {}

  // Polls the driver's output until invocation `id` has answered.
  bool wait_for_answer(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream out(home_ / "driver-output.jsonl");
      std::string line;
      while (std::getline(out, line)) {
        auto parsed = core::parse_json_strict(line);
        if (parsed && parsed->contains("id") && (*parsed)["id"] == id) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The driver process: this process's child named ipc-driver.
  pid_t pid() const {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid, comm, state;
      pid_t parent = 0;
      if (stat >> pid >> comm >> state >> parent && parent == ::getpid() &&
          comm == "(ipc-driver)") {
        return std::stoi(pid);
      }
    }
    return -1;
  }

  testing::DriverRun finish() {
    thread_.join();
    return std::move(run_);
  }

 private:
  fs::path home_;
  testing::DriverRun run_;
  std::thread thread_;
};

}  // namespace velmo::driver_script
