#pragma once
// The UI side of the page bridge: the extension's "invoke" messages become the core's
// invocations, answers go back as replies, channel messages and events as messages to the page.
// GObjects stay on the main thread; responders and channels hand their work over to it.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"
#include "host/gtk/glib_ptr.h"
#include "host/gtk/memfd.h"
#include "host/gtk/webext/bridge_protocol.h"
#include "host/invocation.h"
#include "host/page_events.h"

namespace velmo::host::gtk {

class PageBridge final : public PageEvents, public std::enable_shared_from_this<PageBridge> {
 public:
  // `origin`: the only page origin whose calls are taken. Raw bodies above `max_raw_body` bytes
  // are refused before any command sees them.
  PageBridge(std::string origin, std::uint64_t max_raw_body);
  ~PageBridge() override;

  // Main thread. The view's invocations go to `invoke` (false: not a command); the JSON payloads
  // of `json_text_commands` go as JsonText, unread.
  void attach(WebKitWebView* view, std::string label);
  void set_invoke(std::function<bool(Invocation&)> invoke,
                  std::set<std::string, std::less<>> json_text_commands = {});

  // Any thread.
  void deliver(std::string_view name, const EventTarget& target,
               std::string_view payload_json) override;

  // Any thread: the answer of invocation `serial`, sent from the main loop.
  struct Answer {
    bridge::AnswerKind kind = bridge::AnswerKind::json;
    std::string json;
    UniqueFd fd;
    std::uint64_t size = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> channel_counts;
  };
  void answer(std::uint64_t serial, Answer answer);
  // Any thread: the invocation is released unanswered; the page's call then fails.
  void drop(std::uint64_t serial);
  // Any thread: one message on a call's channel.
  void send_channel(std::uint64_t view_id, std::uint64_t call_id, std::uint64_t channel_id,
                    std::uint64_t seq, std::string json);

 private:
  struct View {
    WebKitWebView* view = nullptr;
    std::string label;
  };

  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
  static void on_view_destroyed(GtkWidget* view, gpointer self);
  void take_invocation(std::uint64_t view_id, WebKitWebView* view, WebKitUserMessage* message);
  void reply(WebKitUserMessage* message, Answer answer);
  void fail_now(WebKitUserMessage* message, std::string text);
  std::uint64_t view_id_of(WebKitWebView* view) const;

  const std::string origin_prefix_;
  const std::uint64_t max_raw_body_;
  std::function<bool(Invocation&)> invoke_;
  std::set<std::string, std::less<>> json_text_commands_;
  // Main thread only.
  std::map<std::uint64_t, View> views_;
  std::map<std::uint64_t, GObjectPtr<WebKitUserMessage>> pending_;
  std::uint64_t next_view_id_ = 1;
  std::uint64_t next_serial_ = 1;
};

}  // namespace velmo::host::gtk
