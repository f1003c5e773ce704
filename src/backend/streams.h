#pragma once
// Streamed answers of the API and their cancellation: the managed state of the stream commands
// (ids the page asked to cancel, and the cancel flag of each running stream), the event stream
// and the data-line stream.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api_origins.h"
#include "backend/api_request.h"
#include "backend/http/http.h"
#include "core/cancel_flag.h"
#include "core/json.h"
#include "core/poisonable_mutex.h"
#include "ipc/command.h"

namespace velmo::backend {

struct StreamCancelsRecord {
  std::set<std::string> cancelled_ids;
  // Every running stream's flag under an id, so that streams sharing one are all reachable.
  std::map<std::string, std::vector<std::shared_ptr<core::CancelFlag>>> active;
};

struct StreamCancels {
  static constexpr std::string_view kStateName = "StreamCancels";
  core::PoisonableMutex<StreamCancelsRecord> record;
};

// "anonymous-" and the next value of a process-wide counter, the first being 0.
std::string next_anonymous_stream_id();

// A new flag entered under the id beside those of other streams under it, already cancelled when
// the id is marked cancelled. With a poisoned lock the flag is not entered and nothing reaches
// it.
std::shared_ptr<core::CancelFlag> register_stream(StreamCancels& state, const std::string& id);
// Clears the id's mark and takes out this stream's own flag only, so that other streams under
// the same id stay reachable.
void release_stream(StreamCancels& state, const std::string& id,
                    const std::shared_ptr<core::CancelFlag>& flag);
// False with a poisoned lock.
bool stream_is_cancelled(StreamCancels& state, const std::string& id);
// Cancels the flag of every stream running under the id and marks the id, whether or not a stream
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
