#pragma once
// Lines of the ipc driver's input for black-box tests, and the driver run in the background.

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "driver_process.h"
#include "wait_until.h"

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

// The driver in a thread of its own, fed as the test goes: the test changes the disk between the
// lines it sends, and the driver reads on only when the test sends more.
class BackgroundDriver {
 public:
  BackgroundDriver(const std::vector<Json>& input, fs::path home) : home_(std::move(home)) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
      reading_ = core::UniqueFd(ends[0]);
      writing_ = core::UniqueFd(ends[1]);
    }
    fs::create_directories(home_);
    std::ofstream(home_ / "driver-output.jsonl", std::ios::trunc);  // no output of an earlier run
    thread_ = std::thread([this] {
      if (reading_) run_ = testing::run_driver_reading(reading_.get(), home_);
      reading_.reset();  // a send to a driver that ended fails instead of waiting
    });
    send(input);
  }
  ~BackgroundDriver() {
    if (thread_.joinable()) finish();
  }

  // More lines of input; false when the driver no longer reads.
  bool send(const std::vector<Json>& lines) {
    std::string text;
    for (const auto& line : lines) text += core::write_json(line) + "\n";
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n =
          ::send(writing_.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The driver's output lines so far.
  std::vector<Json> output() const {
    std::vector<Json> lines;
    std::ifstream out(home_ / "driver-output.jsonl");
    std::string line;
    while (std::getline(out, line)) {
      if (auto parsed = core::parse_json_strict(line, core::DuplicateKeys::refuse))
        lines.push_back(std::move(*parsed));
    }
    return lines;
  }

  // Polls the driver's output until invocation `id` has answered.
  bool wait_for_answer(const std::string& id) {
    return testing::wait_until(
        [&] {
          return std::ranges::any_of(
              output(), [&](const Json& line) { return line.contains("id") && line["id"] == id; });
        },
        std::chrono::seconds(30));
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

  // Ends the input and waits for the driver to end.
  testing::DriverRun finish() {
    writing_.reset();
    thread_.join();
    return std::move(run_);
  }

 private:
  fs::path home_;
  core::UniqueFd reading_, writing_;
  testing::DriverRun run_;
  std::thread thread_;
};

}  // namespace velmo::driver_script
