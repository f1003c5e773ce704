#pragma once
// Named events to the page and to in-process listeners. Events are sent and forgotten: nothing is
// queued, and an event with no listener is simply lost.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "host/page_events.h"

namespace velmo::ipc {

class App;

namespace event {
inline constexpr std::string_view os_open_files = "os-open-files";
inline constexpr std::string_view deep_link = "deep-link";
inline constexpr std::string_view global_quick = "global-quick";
inline constexpr std::string_view tray_quick_generate = "tray-quick-generate";
inline constexpr std::string_view close_requested = "close-requested";
inline constexpr std::string_view watched_file = "watched-file";
inline constexpr std::string_view native_media_update = "native-media:update";
inline constexpr std::string_view render_finished = "render-finished";
// Sent by the deep-link facility; the shell listens to it.
inline constexpr std::string_view deep_link_new_url = "deep-link://new-url";
}  // namespace event

inline constexpr std::string_view kMainWindow = "main";

struct EventError {
  enum class Kind { illegal_name, json } kind;
  std::string detail;  // the refused name, or the serialiser's message
  std::string to_string() const;
};

// Letters, digits, "-", "/", ":" and "_"; at least one character.
bool is_legal_event_name(std::string_view name);

using host::EventTarget;

class EventHub {
 public:
  using Listener = std::function<void(std::string_view payload_json)>;
  using ListenerId = std::uint64_t;

  explicit EventHub(host::PageEvents& page) : page_(page) {}

  // A listener on EventTarget::all() hears every event of that name; one on a window label hears
  // events sent to that label and to all.
  ListenerId listen(std::string name, EventTarget target, Listener listener);
  void unlisten(ListenerId id);

  // Checks the name, serialises once, delivers to the page, then calls the matching in-process
  // listeners on this thread. Listeners are called outside the hub's lock, so one may send.
  std::expected<void, EventError> emit(std::string_view name, const EventTarget& target,
                                       const core::Json& payload);

 private:
  struct Entry {
    ListenerId id;
    std::string name;
    EventTarget target;
    Listener listener;
  };

  host::PageEvents& page_;
  std::mutex mutex_;
  std::vector<Entry> listeners_;
  ListenerId next_id_ = 1;
};

// The shell's three send operations; all target the window "main". File names are sent as text,
// each invalid UTF-8 sequence replaced by U+FFFD.
std::expected<void, EventError> emit_open_files(App& app, std::vector<std::string> files);
std::expected<void, EventError> emit_to_main_with_text(App& app, std::string_view name,
                                                       std::string text);
std::expected<void, EventError> emit_to_main_without_payload(App& app, std::string_view name);

}  // namespace velmo::ipc
