#pragma once
// A layer over the real host for the gui tier: a few "gui_*" commands that the test page uses to
// drive the bridge (echo, raw bytes both ways, channels, events, a dropped answer), to learn how
// long ago the program started and what it said on standard error, and to report its results on
// standard output. Every other call goes on to the shell unchanged.

#include "host/application.h"

namespace velmo::gui {

class GuiCommandHost final : public host::ApplicationHost {
 public:
  explicit GuiCommandHost(host::ApplicationHost& inner) : inner_(inner) {}

  host::Ports ports() override { return inner_.ports(); }
  std::expected<void, std::string> build(host::HostSetup setup, host::HostConfig config) override;
  int run() override { return inner_.run(); }

 private:
  host::ApplicationHost& inner_;
};

// Byte i of every raw test buffer, in both directions.
constexpr std::uint8_t pattern_byte(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 31 + 7) & 0xFF);
}

}  // namespace velmo::gui
