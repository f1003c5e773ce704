#pragma once
// One media job through the ipc driver run as a file of its own in a folder, so that what lies
// beside it is the test's: a renderer runtime of stand-in programs, or none at all. The media is
// a small clip made with the system's FFmpeg and served by a loopback HTTPS peer.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "driver_process.h"
#include "ffmpeg_run.h"
#include "https_peer.h"

namespace velmo::testing {

// 160×120 video with stereo audio, 2 s, made in `folder`.
inline std::string small_clip(const std::filesystem::path& folder) {
  const auto file = folder / "clip.mp4";
  if (!run_ffmpeg({"-f",      "lavfi",     "-i",        "testsrc=s=160x120:r=25:d=2",
                   "-f",      "lavfi",     "-i",        "sine=f=440:d=2",
                   "-ac",     "2",         "-c:v",      "libx264",
                   "-preset", "ultrafast", "-pix_fmt",  "yuv420p",
                   "-c:a",    "aac",       "-shortest", file.string()})) {
    return {};
  }
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The media's record once neither phase is queued, running or idle; else a text that says what
// went wrong. `guard` is reached only when an event is lost: sanitizer builds on a loaded machine
// are slow, and the first proxy of a run probes every export encoder.
inline core::Json media_job_through_driver(const std::filesystem::path& home,
                                           const std::string& media, DriverOptions options,
                                           std::chrono::seconds guard = std::chrono::seconds(420)) {
  using core::Json;
  HttpsPeer peer;
  peer.reply("/m/clip.mp4", PeerReply{.headers = {{"Content-Type", "video/mp4"}}, .body = media});
  DriverSession driver(home, std::move(options));
  if (!driver.started()) return "the driver did not start";
  driver.send(Json{{"control", "transport"},
                   {"trust_roots_file", test_ca_file()},
                   {"connect_to", Json::array()}});
  driver.send(driver_call("origins", "configure_api_origins",
                          Json{{"origins", Json::array({peer.origin()})}}));
  // Commands run at once on their own tasks: the request must find the origins configured.
  const Json configured = driver.wait_for_answer("origins");
  if (!configured.contains("ok")) return "the origins were answered " + configured.dump();
  driver.send(driver_call("request", "native_media_request",
                          Json{{"url", peer.url("/m/clip.mp4")}, {"proxy", true}}));
  const Json asked = driver.wait_for_answer("request");
  if (!asked.contains("ok")) return "the request was answered " + asked.dump();
  const std::string key = asked["ok"]["key"];
  auto settled = [](const Json& phase) {
    const Json& state = phase["state"];
    return state != "queued" && state != "running" && state != "idle";
  };
  const auto end = driver.wait_for(
      [&](const Json& line) {
        if (!line.contains("event") || line["payload"]["key"] != key) return false;
        return settled(line["payload"]["analysis"]) && settled(line["payload"]["proxy"]);
      },
      guard);
  driver.send(driver_call("all", "native_media_cancel"));
  const auto run = driver.finish();
  if (end) return (*end)["payload"];
  std::string why = "the job did not end; the driver said:";
  for (const Json& line : run.lines) {
    if (!line.contains("host")) why += "\n" + line.dump();
  }
  return why + "\n" + run.stderr_text;
}

}  // namespace velmo::testing
