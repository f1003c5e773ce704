#include "gui_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

#include "core/json.h"
#include "core/runtime.h"
#include "menu_watch.h"

namespace velmo::gui {

using core::Json;

namespace {

// Before main, and so before the set-up step that starts the window's delayed show.
const auto started = std::chrono::steady_clock::now();

const Json& object_payload(const host::Invocation& invocation) {
  static const Json empty = Json::object();
  const auto* json = std::get_if<Json>(&invocation.payload);
  return json && json->is_object() ? *json : empty;
}

std::uint64_t size_argument(const Json& args) {
  return args.contains("size") && args["size"].is_number_unsigned()
             ? args["size"].get<std::uint64_t>()
             : 0;
}

// The answer comes from a worker thread, as a task command's would.
void answer_later(core::Runtime& runtime, host::Invocation& invocation,
                  std::function<void(host::Responder&)> work) {
  auto responder = std::shared_ptr<host::Responder>(std::move(invocation.responder));
  runtime.spawn([responder, work = std::move(work)] { work(*responder); });
}

bool handle(host::Invocation& invocation, host::PageEvents& events, core::Runtime& runtime) {
  const std::string& name = invocation.name;
  const Json& args = object_payload(invocation);
  if (name == "gui_report") {
    std::printf("GUI %s\n", core::write_json(args).c_str());
    std::fflush(stdout);
    invocation.responder->resolve(nullptr);
  } else if (name == "gui_echo") {
    const auto* json = std::get_if<Json>(&invocation.payload);
    if (json)
      invocation.responder->resolve(*json);
    else
      invocation.responder->reject(Json("gui_echo takes JSON"));
  } else if (name == "gui_bytes") {
    const std::uint64_t size = size_argument(args);
    // "once": written piece by piece into the host's answer buffer, as the raw commands do.
    auto new_buffer = args.value("once", false) ? invocation.new_answer_buffer : nullptr;
    answer_later(runtime, invocation, [size, new_buffer](host::Responder& responder) {
      if (new_buffer) {
        auto buffer = std::shared_ptr<host::AnswerBuffer>(new_buffer());
        (void)buffer->reserve(size);
        host::Bytes piece(std::min<std::uint64_t>(size, 4099));
        for (std::uint64_t done = 0; done < size; done += piece.size()) {
          piece.resize(std::min<std::uint64_t>(piece.size(), size - done));
          for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = pattern_byte(done + i);
          if (!buffer->append(piece)) return responder.reject(Json("append failed"));
        }
        return responder.resolve_buffer(std::move(buffer));
      }
      host::Bytes bytes(size);
      for (std::uint64_t i = 0; i < size; ++i) bytes[i] = pattern_byte(i);
      responder.resolve_bytes(std::move(bytes));
    });
  } else if (name == "gui_sink") {
    const auto* body = std::get_if<host::RawBody>(&invocation.payload);
    if (!body) {
      invocation.responder->reject(Json("gui_sink takes a raw body"));
      return true;
    }
    bool intact = true;
    for (std::size_t i = 0; i < body->bytes.size() && intact; ++i) {
      intact = body->bytes[i] == pattern_byte(i);
    }
    const std::string* tag = body->header("x-velmo-test");
    Json answer = Json::object();
    answer["size"] = body->bytes.size();
    answer["intact"] = intact;
    answer["header"] = tag ? Json(*tag) : Json(nullptr);
    invocation.responder->resolve(answer);
  } else if (name == "gui_channel") {
    auto channel =
        invocation.open_channel ? invocation.open_channel(args.value("onEvent", Json())) : nullptr;
    if (!channel) {
      invocation.responder->reject(Json("gui_channel needs a channel"));
      return true;
    }
    const std::uint64_t count = args.value("count", std::uint64_t{0});
    answer_later(runtime, invocation, [channel, count](host::Responder& responder) {
      for (std::uint64_t i = 0; i < count; ++i) channel->send(Json{{"i", i}});
      responder.resolve(count);
    });
  } else if (name == "gui_emit") {
    events.deliver(args.value("name", std::string()), host::EventTarget::window("main"),
                   core::write_json(args.value("payload", Json())));
    invocation.responder->resolve(nullptr);
  } else if (name == "gui_mode") {
    // "desktop": the page follows the desktop scenario instead of the bridge checks ("desktop
    // media", "desktop exit": and then asks the media scheme, or ends the program); "about": it
    // sends its main frame to about:blank; "frame:" and a JSON list of files: the window-frame
    // scenario with those files to drag.
    const char* mode = std::getenv("VELMO_GUI_MODE");
    invocation.responder->resolve(Json(mode ? mode : "checks"));
  } else if (name == "gui_since_start") {
    // Lets the page tell whether the delayed show can have come yet.
    invocation.responder->resolve(Json(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
  } else if (name == "gui_said") {
    // Whether the program's standard error holds the text yet; the gui tests make it a file.
    std::ifstream said("/proc/self/fd/2", std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(said), {});
    invocation.responder->resolve(
        Json(text.find(args.value("text", std::string())) != std::string::npos));
  } else if (name == "gui_drop") {
    invocation.responder.reset();  // released unanswered
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> GuiCommandHost::build(host::HostSetup setup,
                                                       host::HostConfig config) {
  host::PageEvents* events = inner_.ports().page_events;
  setup.invoke = [shell = std::move(setup.invoke), events,
                  runtime = setup.runtime](host::Invocation& invocation) {
    if (invocation.name.starts_with("gui_")) return handle(invocation, *events, runtime.get());
    return shell && shell(invocation);
  };
  auto built = inner_.build(std::move(setup), std::move(config));
  const char* mode = std::getenv("VELMO_GUI_MODE");
  if (built && mode && std::string_view(mode).starts_with("refusals ")) watch_menus();
  return built;
}

}  // namespace velmo::gui
