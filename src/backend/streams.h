#pragma once
// Streamed answers of the API and their cancellation: the managed state of the stream commands
// (ids the page asked to cancel, and the wake-up signal of each running stream), the event stream
// and the data-line stream.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api_origins.h"
#include "backend/api_request.h"
#include "backend/http/http.h"
#include "core/json.h"
#include "core/poisonable_mutex.h"
#include "ipc/command.h"

namespace velmo::backend {

// Wakes one stream. Every wait of a stream that the signal wins ends the stream, so a fired
// signal stays fired: a fire that comes while the stream is busy ends its next wait at once, and
// a second fire changes nothing.
class CancelSignal {
 public:
  void fire() { source_.request_stop(); }
  bool fired() const { return source_.stop_requested(); }
  // What the stream's waits watch.
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

struct StreamCancelsRecord {
  std::set<std::string> cancelled_ids;
  // Every running stream under an id, so that streams sharing one are all reachable.
  std::map<std::string, std::vector<std::shared_ptr<CancelSignal>>> active;
};

struct StreamCancels {
  static constexpr std::string_view kStateName = "StreamCancels";
  core::PoisonableMutex<StreamCancelsRecord> record;
};

// "anonymous-" and the next value of a process-wide counter, the first being 0.
std::string next_anonymous_stream_id();

// A new signal entered under the id beside those of other streams under it, already fired when
// the id is marked cancelled. With a poisoned lock the signal is not entered and nothing reaches
// it.
std::shared_ptr<CancelSignal> register_stream(StreamCancels& state, const std::string& id);
// Clears the id's mark and takes out this stream's own signal only, so that other streams under
// the same id stay reachable.
void release_stream(StreamCancels& state, const std::string& id,
                    const std::shared_ptr<CancelSignal>& signal);
// False with a poisoned lock.
bool stream_is_cancelled(StreamCancels& state, const std::string& id);
// Fires the signal of every stream running under the id and marks the id, whether or not a stream
// runs under it. With a poisoned lock nothing is marked.
void cancel_stream(StreamCancels& state, const std::string& id);

// "Accept: text/event-stream".
void accept_event_stream_header(http::Request& request);

// Whether an answer is relayed as an event stream: a 2xx status and a visible-ASCII Content-Type
// that begins, after spaces and tabs, with "text/event-stream" (letter case counting).
bool is_event_stream_answer(std::uint16_t status, std::optional<std::string_view> content_type);

// A message for the page's channel; false when the channel refused it.
using MessageSink = std::function<bool(const core::Json& message)>;

struct EventStreamArgs {
  std::optional<std::string> method;
  std::string url;
  std::optional<std::string> bearer;
  std::optional<core::Json> body;
  std::optional<ipc::StringMap> headers;
  std::optional<std::string> stream_id;
};

struct EventStreamResult {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;  // only for an answer read whole
  bool cancelled = false;
};

// {"status":…,"headers":{…},"body":… when present,"cancelled":…} in that order.
core::Json event_stream_result_to_json(const EventStreamResult& result);

// The body of `api_event_stream`.
std::expected<EventStreamResult, ipc::CommandError> run_event_stream(StreamCancels& streams,
                                                                     ApiOrigins& origins,
                                                                     const EventStreamArgs& args,
                                                                     const MessageSink& on_event);

struct DataLineStreamArgs {
  std::string url;
  std::optional<std::string> bearer;
  std::optional<std::string> api_key;
  core::Json body;  // null: no body
  std::optional<std::string> stream_id;
};

// The most of an error answer's body that the data-line stream's failure text quotes, in
// characters.
inline constexpr std::size_t STREAM_ERROR_TEXT_LIMIT = 65'536;

// The body of `api_stream`: the answer's status, or STREAM_CANCELLED_STATUS when the stream was
// cancelled; failures are plain texts. The head must come within the limits' head time; an error
// answer's body is read as an API answer's (size and inactivity), and its text cut at
// STREAM_ERROR_TEXT_LIMIT. A relayed body has no time limit.
std::expected<std::uint16_t, std::string> run_data_line_stream(StreamCancels& streams,
                                                               ApiOrigins& origins,
                                                               const DataLineStreamArgs& args,
                                                               const MessageSink& on_message,
                                                               const ApiAnswerLimits& limits = {});

}  // namespace velmo::backend
