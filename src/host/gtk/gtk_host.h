#pragma once
// The desktop host: GTK3 + WebKitGTK 4.1 adapters of every port, and the main loop. Only this
// folder includes GTK and WebKit; the header keeps them out of its users.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "host/application.h"

namespace velmo::host::gtk {

struct GtkHostOptions {
  // The folder holding the page extension alone; empty: "velmo-bridge" beside the executable.
  std::filesystem::path bridge_folder;
  // The folder holding the "velmo-media" playback element; empty: "velmo-gst" beside the
  // executable.
  std::filesystem::path media_plugin_folder;
  // Raw bodies above this are refused before any command sees them; every command's own limit
  // is lower.
  std::uint64_t max_raw_body = std::uint64_t{1} << 30;
};

class GtkHost final : public ApplicationHost {
 public:
  explicit GtkHost(GtkHostOptions options = {});
  ~GtkHost() override;

  Ports ports() override;
  // Opens the display, checks the page extension's folder and prepares the web context.
  std::expected<void, std::string> build(HostSetup setup, HostConfig config) override;
  // Creates the windows hidden, runs the set-up step, loads the pages, runs the GTK loop.
  int run() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmo::host::gtk
