#pragma once
// What crosses from the page into the core: one command invocation and the means to answer it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "host/answer_buffer.h"

namespace velmo::host {

// A raw request body with the request's headers. The bytes stay valid while `owner` lives
// (the GTK adapter maps a sealed memfd; the driver holds a vector).
struct RawBody {
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const void> owner;
  std::vector<std::pair<std::string, std::string>> headers;

  // Header lookup, name compared without regard to ASCII case.
  const std::string* header(std::string_view name) const;
};

// A JSON payload as the page wrote it, not yet read: for the commands a host is told read their
// own (HostSetup::json_text_commands). The text stays valid while `owner` lives.
struct JsonText {
  std::string_view text;
  std::shared_ptr<const void> owner;
};

using Payload = std::variant<core::Json, RawBody, JsonText>;

// A per-call channel to the page; messages arrive in the order they were sent.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void send(const core::Json& message) = 0;
  // The same, answering false once the page's end of the channel is gone.
  virtual bool try_send(const core::Json& message) {
    send(message);
    return true;
  }
};

// Takes exactly one answer; the core wraps it so that a second answer is dropped.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(const core::Json& value) = 0;
  virtual void resolve_bytes(Bytes bytes) = 0;
  // A buffer filled for this answer; a host that made it hands it over as it is.
  virtual void resolve_buffer(std::shared_ptr<AnswerBuffer> buffer) {
    resolve_bytes(buffer->take_bytes());
  }
  virtual void reject(const core::Json& value) = 0;
};

struct Invocation {
  std::string name;
  // Who calls: the calling web view's window and web view labels and its current page URL.
  std::string window_label;
  std::string webview_label;
  std::string page_url;
  Payload payload;
  std::unique_ptr<Responder> responder;
  // Turns the page's channel object (a JSON value of the payload) into a channel, or null when the
  // value is not a channel of this call.
  std::function<std::shared_ptr<Channel>(const core::Json&)> open_channel;
  // A buffer for a raw answer that may be large, living where the host sends it from; unset:
  // plain bytes.
  std::function<std::unique_ptr<AnswerBuffer>()> new_answer_buffer;
};

}  // namespace velmo::host
