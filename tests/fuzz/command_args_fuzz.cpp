// Argument taking of every command in the table: one payload (a JSON text, or else the input as a
// raw body) goes to all of them. Taking never throws; a refusal names the command and one of its
// keys and gives a reason; taken arguments have the kinds the table row declares.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "fuzz_check.h"
#include "host/headless/headless_host.h"
#include "ipc/command.h"
#include "shell/command_table.h"
#include "shell/setup.h"
#include "shell/startup.h"
#include "temp_dir.h"

namespace {

using velmo::core::Json;
using velmo::fuzz::check;
using velmo::ipc::ArgKind;
using velmo::ipc::Args;
using velmo::ipc::ArgSpec;
using velmo::ipc::CommandSpec;
using velmo::ipc::Key;

class NullChannel final : public velmo::host::Channel {
 public:
  void send(const Json&) override {}
};

// The application as start-up builds it, with its folders in a temporary home. The home goes at
// exit; the application is never destroyed, as threads of the runtime may still hold it.
velmo::ipc::App& app() {
  static const velmo::testing::TempDir home("velmo-fuzz-home");
  static velmo::ipc::App* app = [] {
    for (const auto& [name, value] : velmo::testing::home_environment(home.path())) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    auto* host = new velmo::host::headless::HeadlessHost();
    auto built = velmo::shell::build_application(*host, velmo::config::FrontendAssets{},
                                                 &velmo::config::generate_app_context);
    if (auto r = velmo::shell::setup_app(*built); !r) {
      velmo::fuzz::property_failed("set-up", r.error());
    }
    return built.release();
  }();
  return *app;
}

void check_taken(const CommandSpec& spec, const Args& args) {
  for (const ArgSpec& a : spec.args) {
    switch (a.kind) {
      case ArgKind::text:
        (void)args.text(Key::of(a));
        break;
      case ArgKind::optional_text:
        (void)args.optional_text(Key::of(a));
        break;
      case ArgKind::boolean:
        (void)args.boolean(Key::of(a));
        break;
      case ArgKind::optional_boolean:
        (void)args.optional_boolean(Key::of(a));
        break;
      case ArgKind::unsigned_integer:
        (void)args.unsigned_integer(Key::of(a));
        break;
      case ArgKind::optional_unsigned_integer:
        (void)args.optional_unsigned_integer(Key::of(a));
        break;
      case ArgKind::json_value:
        (void)args.json(Key::of(a));
        break;
      case ArgKind::optional_json_value:
        (void)args.optional_json(Key::of(a));
        break;
      case ArgKind::text_list:
        (void)args.text_list(Key::of(a));
        break;
      case ArgKind::optional_text_list:
        (void)args.optional_text_list(Key::of(a));
        break;
      case ArgKind::optional_map:
        (void)args.optional_map(Key::of(a));
        break;
      case ArgKind::channel:
        check(args.channel(Key::of(a)) != nullptr, "a channel is open", a.key);
        break;
      case ArgKind::record:
      case ArgKind::state:
        check(args.has(Key::of(a)), "a required value is present", a.key);
        break;
      case ArgKind::optional_record:
      case ArgKind::raw_body:
        (void)args.has(Key::of(a));
        break;
    }
  }
}

// "invalid args `<key>` for command `<name>`: <reason>", compared piece by piece.
void check_refusal(const CommandSpec& spec, std::string_view text) {
  constexpr std::string_view head = "invalid args `", middle = "` for command `", tail = "`: ";
  for (const ArgSpec& a : spec.args) {
    std::string_view rest = text;
    bool holds = true;
    for (std::string_view piece : {head, a.key, middle, spec.name, tail}) {
      holds = holds && rest.starts_with(piece);
      if (holds) rest.remove_prefix(piece.size());
    }
    if (holds && !rest.empty()) return;
  }
  velmo::fuzz::property_failed("a refusal names the command, a key and a reason", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmo::ipc::App& application = app();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  velmo::host::Invocation invocation;
  if (auto json = velmo::core::parse_json_strict(text, velmo::core::DuplicateKeys::refuse)) {
    invocation.payload = std::move(*json);
  } else {
    velmo::host::RawBody body;
    body.bytes = std::span(data, size);
    body.headers = {{"x-velmo-file-name", "fuzz.bin"}};
    invocation.payload = std::move(body);
  }
  invocation.open_channel = [](const Json& v) -> std::shared_ptr<velmo::host::Channel> {
    if (!v.is_object() || !v.contains("__channel") || !v["__channel"].is_string()) return nullptr;
    return std::make_shared<NullChannel>();
  };

  for (const CommandSpec& spec : velmo::shell::COMMAND_TABLE) {
    try {
      auto args = velmo::ipc::take_arguments(application, spec, invocation);
      if (args) {
        check_taken(spec, *args);
      } else {
        check_refusal(spec, args.error());
      }
    } catch (const std::exception& e) {
      velmo::fuzz::property_failed("argument taking threw",
                                   std::string(spec.name) + ": " + e.what());
    } catch (...) {
      velmo::fuzz::property_failed("argument taking threw", spec.name);
    }
  }
  return 0;
}
