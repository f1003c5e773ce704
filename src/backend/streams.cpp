/*
 * Relays streamed API answers piece by piece to a message sink and lets a caller cancel them by
 * id. Each run builds its request first, then registers a cancel flag under its id, forwards that
 * flag to the stop token its transfer watches, and feeds the body through a decoder to the sink.
 * The ids marked cancelled and the flags of running streams sit together in StreamCancels behind
 * one lock, so a cancel works whether it comes before or during the stream. The two runs report a
 * cancel differently: one as a result with `cancelled` set, the other as STREAM_CANCELLED_STATUS.
 */
#include "backend/streams.h"

#include <utility>

#include "backend/api_client.h"
#include "backend/api_request.h"
#include "backend/event_stream.h"
#include "backend/url_policy.h"
#include "core/text.h"

namespace velmo::backend {

namespace {

// fetch_add hands each caller the value before its own increment, so concurrent calls get
// different numbers.
std::atomic<std::uint64_t> anonymous_stream_counter{0};

// Releases the stream's id at every end after it was registered.
class Registration {
 public:
  // The flag is initialised from `id_`, since `id` has been moved from by then. This relies on
  // `id_` being declared before `flag_`.
  Registration(StreamCancels& state, std::string id)
      : state_(state), id_(std::move(id)), flag_(register_stream(state_, id_)) {}
  ~Registration() { release_stream(state_, id_, flag_); }
  // A copy would release the same flag a second time and clear the id's mark early.
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  const core::CancelFlag& flag() const { return *flag_; }

 private:
  StreamCancels& state_;
  std::string id_;
  std::shared_ptr<core::CancelFlag> flag_;
};

// The transfer's stop, requested by the stream's flag while a wait races against it. Outside a race
// (an answer read whole) a cancel does not reach the transfer.
class RacedTransfer {
 public:
  std::stop_token token() const { return stop_.get_token(); }
  bool stopped() const { return stop_.stop_requested(); }
  // If the flag is already cancelled, constructing the stop callback runs it at once, so a cancel
  // that came before the race still stops the transfer.
  void race(const core::CancelFlag& flag) { forward_.emplace(flag.token(), Forward{&stop_}); }
  // Destroying the callback waits for a run in progress on another thread. A stop already
  // requested stays requested, which is why stopped() can still be asked after the race.
  void end_race() { forward_.reset(); }

 private:
  struct Forward {
    std::stop_source* stop;
    void operator()() const { stop->request_stop(); }
  };
  std::stop_source stop_;
  // Declared after `stop_` so that it is destroyed first: the callback holds a pointer to `stop_`.
  std::optional<std::stop_callback<Forward>> forward_;
};

// Both conditions must hold: an error of another kind is still reported as a failure even if the
// stop was requested meanwhile.
bool cancelled_by(const http::Error& error, const RacedTransfer& transfer) {
  return error.kind == http::ErrorKind::cancelled && transfer.stopped();
}

// The first STREAM_ERROR_TEXT_LIMIT characters of the body; no character takes more than four
// bytes, so no more than that many are decoded.
std::string error_text(std::string_view body) {
  // With a limit of 65,536 characters at most 262,144 bytes are decoded. A character split by that
  // byte cut lies beyond the last one kept.
  return core::first_characters(core::utf8_lossy(body.substr(0, 4 * STREAM_ERROR_TEXT_LIMIT)),
                                STREAM_ERROR_TEXT_LIMIT);
}

EventStreamResult cancelled_result(std::uint16_t status,
                                   std::map<std::string, std::string> headers) {
  return EventStreamResult{status, std::move(headers), std::nullopt, true};
}

}  // namespace

std::string next_anonymous_stream_id() {
  return "anonymous-" + std::to_string(anonymous_stream_counter.fetch_add(1));
}

std::shared_ptr<core::CancelFlag> register_stream(StreamCancels& state, const std::string& id) {
  // Made before locking, so the caller gets a usable flag even when the lock is poisoned.
  auto flag = std::make_shared<core::CancelFlag>();
  auto record = state.record.lock();
  if (!record) return flag;
  // The mark is checked and the flag entered under one lock. A concurrent cancel_stream therefore
  // either finds the flag in `active` or has already left the mark seen here.
  if ((*record)->cancelled_ids.contains(id)) flag->cancel();
  (*record)->active[id].push_back(flag);
  return flag;
}

void release_stream(StreamCancels& state, const std::string& id,
                    const std::shared_ptr<core::CancelFlag>& flag) {
  auto record = state.record.lock();
  if (!record) return;
  (*record)->cancelled_ids.erase(id);
  auto& active = (*record)->active;
  const auto it = active.find(id);
  if (it == active.end()) return;
  // Compares pointers, so only this stream's flag goes.
  std::erase(it->second, flag);
  // Dropping the empty list keeps ended ids from piling up in the map.
  if (it->second.empty()) active.erase(it);
}

bool stream_is_cancelled(StreamCancels& state, const std::string& id) {
  auto record = state.record.lock();
  return record && (*record)->cancelled_ids.contains(id);
}

// With no stream running, the mark waits for the next one under the id: that stream starts
// cancelled, and its release clears the mark.
void cancel_stream(StreamCancels& state, const std::string& id) {
  auto record = state.record.lock();
  if (!record) return;
  if (const auto it = (*record)->active.find(id); it != (*record)->active.end()) {
    for (const auto& flag : it->second) flag->cancel();
  }
  (*record)->cancelled_ids.insert(id);
}

void accept_event_stream_header(http::Request& request) {
  request.set_header("Accept", "text/event-stream");
}

bool is_event_stream_answer(std::uint16_t status, std::optional<std::string_view> content_type) {
  if (status < 200 || status > 299 || !content_type || !http::is_visible_ascii(*content_type)) {
    return false;
  }
  // Only the beginning is compared, so " text/event-stream; charset=utf-8" passes with its
  // parameters.
  std::string_view value = *content_type;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return value.starts_with("text/event-stream");
}

core::Json event_stream_result_to_json(const EventStreamResult& result) {
  core::Json headers = core::Json::object();
  for (const auto& [name, value] : result.headers) headers[name] = value;
  core::Json out = core::Json::object();
  out["status"] = result.status;
  out["headers"] = std::move(headers);
  // Without a body the key is left out rather than written as null.
  if (result.body) out["body"] = *result.body;
  out["cancelled"] = result.cancelled;
  return out;
}

std::expected<EventStreamResult, ipc::CommandError> run_event_stream(StreamCancels& streams,
                                                                     ApiOrigins& origins,
                                                                     const EventStreamArgs& args,
                                                                     const MessageSink& on_event) {
  using ipc::ErrorCode;
  auto method = parse_http_method(args.method.value_or("GET"));
  // Refusals up to the registration below return without touching the stream state, so a mark on
  // the id stays.
  if (!method) return std::unexpected(ipc::make_error(ErrorCode::invalid_argument, method.error()));
  auto request =
      authorized_request(origins, std::move(*method), args.url, args.bearer.value_or(""));
  if (!request) {
    return std::unexpected(ipc::make_error(ErrorCode::host_not_allowed, request.error()));
  }
  filter_proxy_headers(*request, args.headers);
  accept_event_stream_header(*request);
  if (args.body) attach_json_body(*request, *args.body);

  Registration registration(streams, args.stream_id ? *args.stream_id : next_anonymous_stream_id());
  // Declared after the registration and so destroyed before it: the callback is detached from the
  // flag before the flag is released.
  RacedTransfer transfer;

  transfer.race(registration.flag());
  auto sent = main_http_client().send(std::move(*request), transfer.token());
  transfer.end_race();
  if (!sent) {
    // No head has arrived yet, so the cancel is reported as status 0 with no headers.
    if (cancelled_by(sent.error(), transfer)) return cancelled_result(0, {});
    return std::unexpected(classify_request_error(std::move(sent.error())));
  }
  http::Response& response = *sent;
  const std::uint16_t status = response.status();
  auto headers = forwarded_response_headers(response.headers());

  // Any other answer, a 404 with a JSON body for instance, is returned whole as a result and not
  // as an error.
  if (!is_event_stream_answer(status, response.header("content-type"))) {
    auto body = read_body_capped(response, EVENT_STREAM_BODY_LIMIT);
    if (!body) {
      // Only a cancel that came as the head arrived can have stopped the transfer here.
      if (body.error().code == ErrorCode::cancelled && transfer.stopped()) {
        return cancelled_result(status, std::move(headers));
      }
      return std::unexpected(std::move(body.error()));
    }
    std::string_view bytes(reinterpret_cast<const char*>(body->data()), body->size());
    return EventStreamResult{status, std::move(headers), core::utf8_lossy(bytes), false};
  }

  EventStreamDecoder decoder;
  // A cancel that came since end_race() is forwarded at once here, before the first wait for a
  // piece.
  transfer.race(registration.flag());
  while (true) {
    auto piece = response.next_chunk();
    if (!piece) {
      if (cancelled_by(piece.error(), transfer))
        return cancelled_result(status, std::move(headers));
      return std::unexpected(classify_request_error(std::move(piece.error())));
    }
    // An empty piece marks the end of the body.
    if (piece->empty()) return EventStreamResult{status, std::move(headers), std::nullopt, false};
    auto events = decoder.feed(*piece);
    if (!events) return std::unexpected(std::move(events.error()));
    for (const StreamEvent& event : *events) {
      // A sink that refuses an event ends the stream as cancelled, and the events left in this
      // piece are dropped.
      if (!on_event(stream_event_to_json(event))) {
        return cancelled_result(status, std::move(headers));
      }
    }
  }
}

std::expected<std::uint16_t, std::string> run_data_line_stream(StreamCancels& streams,
                                                               ApiOrigins& origins,
                                                               const DataLineStreamArgs& args,
                                                               const MessageSink& on_message,
                                                               const ApiAnswerLimits& limits) {
  auto request =
      authorized_request(origins, "POST", args.url, choose_token(args.bearer, args.api_key));
  if (!request) return std::unexpected(std::move(request.error()));
  accept_event_stream_header(*request);
  attach_json_body(*request, args.body);
  request->head_timeout = limits.head_timeout;

  // A stream without an id cannot be cancelled; with one, its flag wakes every wait.
  std::optional<Registration> registration;
  // Unlike in run_event_stream, the race is never ended, so a cancel also interrupts the reading
  // of an error body.
  RacedTransfer transfer;
  if (args.stream_id) {
    registration.emplace(streams, *args.stream_id);
    transfer.race(registration->flag());
  }

  auto sent = main_http_client().send(std::move(*request), transfer.token());
  if (!sent) {
    if (cancelled_by(sent.error(), transfer)) return STREAM_CANCELLED_STATUS;
    return std::unexpected(sent.error().describe());
  }
  http::Response& response = *sent;
  const std::uint16_t status = response.status();
  // Every status below 400 is relayed, whatever its content type.
  if (status >= 400) {
    // Set on this branch only, since a relayed stream may stay silent for long stretches.
    response.set_idle_timeout(limits.idle_timeout);
    auto body = read_body_within(response, limits.max_body);
    // Once a stop was requested, any failed read counts as the cancel. Otherwise a body that can't
    // be read leaves just the status, as in "HTTP 502: ".
    if (!body && transfer.stopped()) return STREAM_CANCELLED_STATUS;
    return std::unexpected("HTTP " + std::to_string(status) + ": " +
                           (body ? error_text(*body) : std::string()));
  }

  DataLineDecoder decoder;
  while (true) {
    auto piece = response.next_chunk();
    if (!piece) {
      if (cancelled_by(piece.error(), transfer)) return STREAM_CANCELLED_STATUS;
      return std::unexpected(piece.error().describe());
    }
    if (piece->empty()) return status;
    // Catches a cancel that came while this piece was being received, so that its messages are not
    // passed on.
    if (args.stream_id && stream_is_cancelled(streams, *args.stream_id)) {
      return STREAM_CANCELLED_STATUS;
    }
    auto messages = decoder.feed(*piece);
    if (!messages) return std::unexpected(std::move(messages.error()));
    // A refused message is not the stream's failure: the relay goes on.
    for (std::string& message : *messages) (void)on_message(core::Json(std::move(message)));
  }
}

}  // namespace velmo::backend
