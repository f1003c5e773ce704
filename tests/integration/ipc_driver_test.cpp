// Black-box checks of the dispatcher through the ipc driver, as any page would see it.

#include <gtest/gtest.h>

#include "driver_process.h"
#include "hosted_app.h"
#include "shell/command_table.h"
#include "temp_dir.h"

namespace velmo {
namespace {

using core::Json;

// Runs the ipc driver as a separate process, feeds it JSON envelopes, and checks the answers by id
// along with the events and host calls it recorded. `call` builds an ordinary command envelope,
// and the fixture's `run` sends a whole list at once and expects a clean exit. Each test gets its
// own fixture and so its own temporary home. The last test keeps a session open instead, because
// the first command's answer decides whether the second is sent and what it must return.
Json call(const std::string& id, const std::string& cmd, Json args = Json::object()) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

struct IpcDriver : ::testing::Test {
  testing::TempHome home;
  // The checks are EXPECT because gtest's ASSERT macros need a function that returns void. A
  // failed run is therefore still returned, and the caller's own checks go on to report against
  // it.
  testing::DriverRun run(const std::vector<Json>& input) {
    auto r = testing::run_driver(input, home.path() / "driver");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    return r;
  }
};

TEST_F(IpcDriver, EveryNameReachesItsCommand) {
  std::vector<Json> input;
  for (const auto& spec : shell::COMMAND_TABLE) {
    // The command's name doubles as the envelope's id, so the second loop can find each answer by
    // name whatever order the answers come in.
    input.push_back(call(std::string(spec.name), std::string(spec.name)));
  }
  auto r = run(input);
  for (const auto& spec : shell::COMMAND_TABLE) {
    SCOPED_TRACE(std::string(spec.name));
    const Json answer = r.answer(std::string(spec.name));
    ASSERT_FALSE(answer.is_null());
    // The arguments are empty, so a command may well fail. An error still proves the name was
    // reached, unless it is the not-found text, such as "Command notify not found".
    if (answer.contains("err") && answer["err"].is_string()) {
      EXPECT_NE(answer["err"], Json("Command " + std::string(spec.name) + " not found"));
    }
  }
}

TEST_F(IpcDriver, NotFoundNamesArgumentErrorsAndTheShellsCommands) {
  // Built by hand because `call` always sends `args`, while this envelope carries a bytes body and
  // headers in their place.
  Json raw = Json{{"id", "raw"},
                  {"cmd", "read_local_media"},
                  {"body_b64", "AAEC"},
                  {"headers", {{"x-velmo-file-name", "a.png"}}}};
  auto r = run({
      call("N", "Notify"),
      call("sp", "notify "),
      call("n2", "notify2"),
      call("empty", ""),
      call("nobody", "notify", {{"title", "t"}}),
      raw,
      call("neg", "read_local_media", {{"path", "/x"}, {"maxBytes", -1}}),
      call("frac", "read_local_media", {{"path", "/x"}, {"maxBytes", 1.5}}),
      call("ftp", "open_external", {{"url", "ftp://x"}}),
      Json{{"control", "await"}, {"id", "ftp"}},
      call("ready", "app_ready"),
  });
  // Names match exactly, so a capital, a trailing space or an extra digit all miss. The message
  // quotes the name as sent: "notify " leaves two spaces before "not", and so does the empty name.
  EXPECT_EQ(r.answer("N")["err"], "Command Notify not found");
  EXPECT_EQ(r.answer("sp")["err"], "Command notify  not found");
  EXPECT_EQ(r.answer("n2")["err"], "Command notify2 not found");
  EXPECT_EQ(r.answer("empty")["err"], "Command  not found");
  EXPECT_EQ(r.answer("nobody")["err"],
            "invalid args `body` for command `notify`: command notify missing required key body");
  EXPECT_EQ(r.answer("raw")["err"],
            "invalid args `path` for command `read_local_media`: command read_local_media "
            "expected a value for key path but the IPC call used a bytes payload");
  // Only the prefix is compared, so the wording after it may differ between a negative number and
  // a fraction.
  for (const char* id : {"neg", "frac"}) {
    EXPECT_TRUE(r.answer(id)["err"].get<std::string>().starts_with(
        "invalid args `maxBytes` for command `read_local_media`: "))
        << id;
  }
  EXPECT_EQ(r.answer("ftp")["err"], "blocked non-web url scheme: ftp://x");
  // The refused URL and the failed notify calls must stop before they reach the host.
  EXPECT_TRUE(r.host_calls("opener").empty());
  EXPECT_TRUE(r.host_calls("notifier").empty());
  EXPECT_EQ(r.answer("ready")["ok"], nullptr);
  std::vector<std::string> window_calls;
  for (const auto& c : r.host_calls("window")) window_calls.push_back(c["call"]);
  // The set-up step paints the background to the theme first.
  EXPECT_EQ(window_calls, (std::vector<std::string>{"theme", "set_background_color",
                                                    "set_webview_background_color", "is_visible",
                                                    "show", "set_focus"}));
}

TEST_F(IpcDriver, AppReadyOnAVisibleWindowOnlyAsks) {
  // The window is marked visible before `app_ready` runs, so the calls end at `is_visible`,
  // without the `show` and `set_focus` that follow for a hidden window.
  auto r = run({Json{{"control", "window"}, {"visible", true}}, call("1", "app_ready"),
                Json{{"control", "close"}}});
  std::vector<std::string> window_calls;
  for (const auto& c : r.host_calls("window")) window_calls.push_back(c["call"]);
  EXPECT_EQ(window_calls, (std::vector<std::string>{"theme", "set_background_color",
                                                    "set_webview_background_color", "is_visible"}));
  auto events = r.events();
  // Fatal on a mismatch, since the next check indexes the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Json::parse(R"({"event":"close-requested","target":"all","payload":null})"));
}

// Each wrongly typed envelope gives one error line, and the driver reads on.
TEST_F(IpcDriver, WronglyTypedEnvelopesAnswerOneErrorLineEach) {
  const std::vector<Json> bad = {
      Json::parse(R"({"id":"b","cmd":"save_bytes","body_b64":123})"),
      Json::parse(R"({"control":"window","visible":"yes"})"),
      Json::parse(R"({"control":"sleep","ms":"x"})"),
      Json::parse(R"({"control":"await","id":5})"),
      Json::parse(R"({"cmd":"app_ready"})"),
      Json::parse(R"({"id":"c","cmd":5})"),
  };
  for (const Json& line : bad) {
    SCOPED_TRACE(line.dump());
    // Each bad line gets a driver of its own, so the error counted below can only be its own. The
    // answer to "after" shows that reading went on.
    auto r = run({line, call("after", "device_label")});
    std::size_t errors = 0;
    for (const Json& l : r.lines) errors += l.contains("driver_error") ? 1 : 0;
    EXPECT_EQ(errors, 1u);
    EXPECT_TRUE(r.answer("after").contains("ok"));
    // Two of the bad lines carry a usable id, "b" and "c". They too must yield only the error line
    // and no answer under that id.
    EXPECT_TRUE(r.answer("b").is_null());
    EXPECT_TRUE(r.answer("c").is_null());
  }
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

// With no renderer runtime beside the driver (a copy in a folder of its own: other tests leave
// one beside the built driver) the capabilities still resolve, as a record that carries the
// runtime's own message.
TEST_F(IpcDriver, CapabilitiesWithoutARuntimeResolveAnUnavailableRecord) {
  testing::TempDir folder("velmo-driver-alone");
  testing::DriverSession driver(home.path() / "driver",
                                testing::DriverOptions{testing::driver_in(folder.path()), {}});
  ASSERT_TRUE(driver.started());
  driver.send(call("status", "render_runtime_status"));
  const Json status = driver.wait_for_answer("status")["ok"];
  ASSERT_TRUE(status.is_object()) << status;
  // With a runtime found elsewhere the unavailable record cannot be expected, so the test is
  // skipped, not failed.
  if (status["available"] == true) GTEST_SKIP() << "a renderer runtime is installed system-wide";
  ASSERT_TRUE(status["error"].is_string());
  driver.send(call("caps", "render_capabilities"));
  const Json caps = driver.wait_for_answer("caps");
  ASSERT_TRUE(caps.contains("ok")) << caps;
  // Compared as text, so key order and spacing count too. The status error is written back as JSON
  // to regain its quotes and escapes.
  EXPECT_EQ(core::write_json(caps["ok"]),
            R"({"available":false,"version":null,"encoders":[],"error":)" +
                core::write_json(status["error"]) + "}");
  EXPECT_FALSE(driver.finish().timed_out);
}

}  // namespace
}  // namespace velmo
