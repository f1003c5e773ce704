#include "backend/http/transfer.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace velmo::backend::http::detail {

namespace {

// Body bytes gathered ahead of the reader; beyond this libcurl is paused and the socket waits.
constexpr std::size_t kPendingCap = 1 << 20;
constexpr long kReceiveBuffer = 256 * 1024;
constexpr std::chrono::milliseconds kLongestPoll{100};
// The most header bytes an answer's heads may carry together, interim ones included, and again
// the most its trailers may: libcurl bounds the trailers not at all, and they cost memory.
constexpr std::size_t kMostHeadBytes = 256 * 1024;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Calls `f` with each element of a comma-separated field value, blanks around it removed, while
// it answers true.
template <class F>
bool each_element(std::string_view list, F f) {
  while (true) {
    const auto comma = list.find(',');
    if (!f(trim_ows(list.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// The length a Content-Length value names: "9", or a list that repeats it ("9, 9").
std::optional<std::uint64_t> length_of(std::string_view value) {
  std::optional<std::uint64_t> length;
  const bool one = each_element(value, [&](std::string_view element) {
    const auto parsed = parse_decimal(element);
    if (!parsed || (length && *length != *parsed)) return false;
    length = parsed;
    return true;
  });
  return one ? length : std::nullopt;
}

bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl().slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();  // the same list, one entry longer
  list.reset(grown);
  return true;
}

// "120 s", or "1500 ms" when it is not whole seconds.
std::string describe_duration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (same_header_name(n, name)) return true;
  }
  return false;
}

// RFC 9110's safe methods: the only ones libcurl may send again by itself. PUT and DELETE are
// idempotent, yet a second copy still reaches the backend, and its answer (the 404 of what the
// first deleted, the 412 of a conditional PUT that took effect) would stand for the first's.
bool may_resend(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// libcurl's rule: a 1xx answer is followed by another head, but for a 101.
bool is_interim(long code) {
  return code >= 100 && code < 200 && code != 101;
}

}  // namespace

Transfer::Transfer(Key, TransferSetup setup) : setup_(std::move(setup)), trust_(current_trust()) {}

Transfer::~Transfer() {
  wake_on_stop_.reset();
  if (attached_) curl().multi_remove_handle(multi_.get(), easy_.get());
  // The multi handle, with the connection this exchange may have left open, goes on to another
  // thread: nothing of this exchange may touch it afterwards.
  easy_.reset();
  if (multi_) setup_.pool->give_back(std::move(multi_), std::move(setup_.origin));
}

std::expected<std::unique_ptr<Transfer>, Error> Transfer::start(TransferSetup setup) {
  // The first transfer loads libcurl; without it every request fails, saying why.
  if (auto loaded = load_curl(); !loaded) {
    const ErrorKind kind =
        loaded.error().out_of_descriptors ? ErrorKind::out_of_descriptors : ErrorKind::network;
    return std::unexpected(Error{kind, std::move(setup.url), std::move(loaded.error().text)});
  }
  auto t = std::make_unique<Transfer>(Key{}, std::move(setup));
  t->started_at_ = core::Clock::now();
  t->last_activity_ = t->started_at_;
  t->easy_.reset(curl().easy_init());
  t->multi_ = t->setup_.pool->borrow(t->setup_.origin);
  if (!t->easy_ || !t->multi_) {
    return std::unexpected(t->failure(ErrorKind::network, "HTTP client"));
  }
  if (auto configured = t->configure(); !configured) return std::unexpected(configured.error());
  if (curl().multi_add_handle(t->multi_.get(), t->easy_.get()) != CURLM_OK) {
    return std::unexpected(t->failure(ErrorKind::network, "HTTP client"));
  }
  t->attached_ = true;
  CURLM* multi = t->multi_.get();
  t->wake_on_stop_.emplace(t->setup_.stop,
                           std::function<void()>([multi] { curl().multi_wakeup(multi); }));
  if (auto head = t->drive([&] { return t->head_done_; }); !head) {
    return std::unexpected(head.error());
  }
  if (!t->head_done_) {
    return std::unexpected(
        t->failure(ErrorKind::network, "the connection ended without an answer"));
  }
  t->finish_head();
  return t;
}

std::expected<void, Error> Transfer::configure() {
  CURL* e = easy_.get();
  const auto set = curl().easy_setopt;
  set(e, CURLOPT_SHARE, shared_cache());
  set(e, CURLOPT_URL, setup_.url.c_str());
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_NOSIGNAL, 1L);
  // One request per connection at a time: connections move freely between threads in the share.
  set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The path is already in its final form; libcurl must not rewrite dot segments.
  set(e, CURLOPT_PATH_AS_IS, 1L);
  set(e, CURLOPT_ERRORBUFFER, error_buffer_.data());
  set(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(e, CURLOPT_FOLLOWLOCATION, 0L);

  const ClientOptions& options = *setup_.options;
  set(e, CURLOPT_TCP_NODELAY, options.tcp_nodelay ? 1L : 0L);
  if (options.tcp_keepalive) {
    const long seconds = static_cast<long>(options.tcp_keepalive->count());
    set(e, CURLOPT_TCP_KEEPALIVE, 1L);
    set(e, CURLOPT_TCP_KEEPIDLE, seconds);
    set(e, CURLOPT_TCP_KEEPINTVL, seconds);
  }
  set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // An empty proxy is libcurl's way to ignore the environment's.
  if (options.no_proxy) set(e, CURLOPT_PROXY, "");
  // The deadline is not libcurl's to keep: the drive loop ends the exchange at that moment, so a
  // caller that sees a time-out once the deadline passed knows it was the deadline.

  if (trust_.roots_pem) {
    curl_blob blob{trust_.roots_pem->data(), trust_.roots_pem->size(), CURL_BLOB_COPY};
    set(e, CURLOPT_CAINFO_BLOB, &blob);
    set(e, CURLOPT_CAINFO, nullptr);
    set(e, CURLOPT_CAPATH, nullptr);
  } else {
    if (trust_.ca_file) set(e, CURLOPT_CAINFO, trust_.ca_file->c_str());
    if (trust_.ca_dir) set(e, CURLOPT_CAPATH, trust_.ca_dir->c_str());
  }
  for (const auto& entry : trust_.connect_to) {
    if (!append(connect_to_, entry)) {
      return std::unexpected(failure(ErrorKind::network, "out of memory"));
    }
  }
  if (connect_to_) set(e, CURLOPT_CONNECT_TO, connect_to_.get());

  set(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
  set(e, CURLOPT_OPENSOCKETDATA, this);
  set(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(e, CURLOPT_HEADERDATA, this);
  set(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(e, CURLOPT_WRITEDATA, this);

  const std::string& method = setup_.method;
  const bool has_body = setup_.bytes || setup_.source;
  const bool resendable = may_resend(method);
  // libcurl drops the body of a HEAD request; one with a body goes out as a custom method, and
  // its answer ends with the head (see finish_head).
  if (method == "HEAD" && !has_body) set(e, CURLOPT_NOBODY, 1L);
  if (setup_.source) {
    set(e, CURLOPT_UPLOAD, 1L);
    set(e, CURLOPT_READFUNCTION, &Transfer::on_read);
    set(e, CURLOPT_READDATA, this);
    set(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(setup_.source->length));
    if (method != "PUT") set(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (setup_.bytes) {
    set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(setup_.bytes->size()));
    if (resendable) {
      set(e, CURLOPT_POSTFIELDS, setup_.bytes->data());
    } else {
      // libcurl sends a request again on a new connection when a kept-alive one closes without
      // an answer, rewinding its body; a body read out with no way back fails the call instead.
      set(e, CURLOPT_POST, 1L);
      set(e, CURLOPT_READFUNCTION, &Transfer::on_read_held);
      set(e, CURLOPT_READDATA, this);
    }
    if (method != "POST") set(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    set(e, CURLOPT_HTTPGET, 1L);
  } else if (method != "HEAD") {
    set(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // With nothing to rewind libcurl would send it again all the same: such a request never goes
  // out on a kept-alive connection.
  const bool empty_body =
      setup_.source ? setup_.source->length == 0 : !setup_.bytes || setup_.bytes->empty();
  if (!resendable && empty_body) set(e, CURLOPT_FRESH_CONNECT, 1L);

  // libcurl would add a form content type to a body and ask for 100-continue on large ones; the
  // request says what it sends and nothing more.
  HeaderList lines = setup_.headers;
  if (!has_header(lines, "expect")) lines.emplace_back("Expect", "");
  if (setup_.only_given_headers && !has_header(lines, "accept")) lines.emplace_back("Accept", "");
  if (has_body && !has_header(lines, "content-type")) {
    lines.emplace_back("Content-Type", "");
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [name, value] = lines[i];
    // "Name:" removes a header of libcurl's own; "Name;" sends an empty one.
    const bool removal = i >= setup_.headers.size();
    std::string line = name;
    if (removal) {
      line += ":";
    } else if (value.empty()) {
      line += ";";
    } else {
      line += ": ";
      line += value;
    }
    if (!append(request_headers_, line)) {
      return std::unexpected(failure(ErrorKind::network, "out of memory"));
    }
  }
  set(e, CURLOPT_HTTPHEADER, request_headers_.get());
  return {};
}

template <class Enough>
std::expected<void, Error> Transfer::drive(Enough enough) {
  const auto fail = [this](Error error) -> std::expected<void, Error> {
    failed_ = error;
    return std::unexpected(std::move(error));
  };
  while (true) {
    if (failed_) return std::unexpected(*failed_);
    if (enough()) return {};
    if (finished_) {
      if (result_ != CURLE_OK) return fail(failure_of(result_));
      return {};
    }
    if (setup_.stop.stop_requested()) return fail(failure(ErrorKind::cancelled, "cancelled"));
    std::chrono::milliseconds wait = kLongestPoll;
    if (auto late = check_time_limits(wait)) return fail(std::move(*late));
    int running = 0;
    if (const CURLMcode code = curl().multi_perform(multi_.get(), &running); code != CURLM_OK) {
      return fail(failure(ErrorKind::network, curl().multi_strerror(code)));
    }
    take_finished();
    if (enough() || finished_ || failed_) continue;
    curl().multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

std::optional<Error> Transfer::check_time_limits(std::chrono::milliseconds& wait) const {
  const auto now = core::Clock::now();
  // The text is made only for a limit that passed: this runs on every turn of the loop.
  const auto limit = [&](core::Clock::time_point end, auto detail) -> std::optional<Error> {
    if (now >= end) return failure(ErrorKind::timeout, detail());
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(end - now));
    return std::nullopt;
  };
  if (setup_.deadline) {
    if (auto late = limit(*setup_.deadline,
                          [] { return std::string("the time limit of the request passed"); }))
      return late;
  }
  // A streamed body may take longer than the head limit to send: while it goes out, the idle
  // limit watches it move, and the head limit counts from its last byte.
  const bool sending = setup_.source && !source_done_at_ && !head_done_;
  if (sending && setup_.idle_timeout) {
    if (auto late = limit(last_activity_ + *setup_.idle_timeout, [&] {
          return "the body did not move for " + describe_duration(*setup_.idle_timeout);
        })) {
      return late;
    }
  }
  if (!head_done_ && !sending && setup_.head_timeout) {
    if (auto late = limit(*head_until(), [&] {
          return "no answer within " + describe_duration(*setup_.head_timeout);
        })) {
      return late;
    }
  }
  if (head_done_ && setup_.idle_timeout) {
    if (auto late = limit(last_activity_ + *setup_.idle_timeout, [&] {
          return "no data for " + describe_duration(*setup_.idle_timeout);
        })) {
      late->went_quiet = true;
      return late;
    }
  }
  return std::nullopt;
}

std::optional<core::Clock::time_point> Transfer::head_until() const {
  if (setup_.head_until) return setup_.head_until;
  if (!setup_.head_timeout) return std::nullopt;
  // A head that came while the body was still going out counts from now.
  const core::Clock::time_point sent =
      setup_.source ? source_done_at_.value_or(core::Clock::now()) : started_at_;
  return sent + *setup_.head_timeout;
}

void Transfer::take_finished() {
  int left = 0;
  while (CURLMsg* message = curl().multi_info_read(multi_.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
      finished_ = true;
      result_ = message->data.result;
    }
  }
}

std::expected<void, Error> Transfer::resume() {
  if (!paused_) return {};
  paused_ = false;
  // May hand the held-back bytes to on_write before it returns.
  if (const CURLcode code = curl().easy_pause(easy_.get(), CURLPAUSE_CONT); code != CURLE_OK) {
    if (sink_stopped_) return {};
    failed_ = failure_of(code);
    return std::unexpected(*failed_);
  }
  return {};
}

std::expected<std::string_view, Error> Transfer::next_chunk() {
  if (failed_) return std::unexpected(*failed_);
  delivered_.clear();
  if (body_skipped_) return std::string_view();
  if (pending_.empty()) {
    reading_ = true;
    last_activity_ = core::Clock::now();  // time the reader spent elsewhere is not the peer's
    if (auto resumed = resume(); !resumed) return std::unexpected(resumed.error());
    if (auto got = drive([this] { return !pending_.empty(); }); !got) {
      return std::unexpected(got.error());
    }
  }
  delivered_.swap(pending_);
  return std::string_view(delivered_);
}

std::expected<Response::End, Error> Transfer::read_into(const BodySink& sink) {
  if (failed_) return std::unexpected(*failed_);
  if (body_skipped_) return Response::End::complete;
  const auto stopped = [this] {
    failed_ = failure(ErrorKind::cancelled, "reading was stopped");
    return Response::End::stopped;
  };
  if (!pending_.empty()) {
    std::string held;
    held.swap(pending_);
    if (!sink(held)) return stopped();
  }
  sink_ = &sink;
  reading_ = true;
  last_activity_ = core::Clock::now();
  auto result = resume();
  if (result) result = drive([] { return false; });
  sink_ = nullptr;
  if (sink_stopped_) return stopped();
  if (!result) return std::unexpected(result.error());
  return Response::End::complete;
}

std::optional<std::string_view> Transfer::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (same_header_name(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Transfer::finish_head() {
  long connects = 0;
  curl().easy_getinfo(easy_.get(), CURLINFO_NUM_CONNECTS, &connects);
  reused_connection_ = connects == 0;

  if (setup_.method == "HEAD" || status_ == 204 || status_ == 304) {
    content_length_ = 0;
    // libcurl, not told it is a HEAD, would wait for the body the head announces.
    body_skipped_ = setup_.method == "HEAD" && (setup_.bytes || setup_.source);
    return;
  }
  if (has_header(headers_, "transfer-encoding")) return;
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : headers_) {
    if (!same_header_name(name, "content-length")) continue;
    const auto parsed = length_of(value);
    if (!parsed || (length && *length != *parsed)) return;
    length = parsed;
  }
  content_length_ = length;
}

Error Transfer::failure(ErrorKind kind, std::string detail) const {
  return Error{kind, setup_.url, std::move(detail), head_done_};
}

ErrorKind failure_kind(CURLcode code, long os_errno, std::string_view curl_text) {
  if (code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) return ErrorKind::timeout;
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    return ErrorKind::invalid_request;
  }
  if (os_errno == EMFILE || os_errno == ENFILE) return ErrorKind::out_of_descriptors;
  // libcurl's threaded resolver says so in these words and nothing else.
  if (code == CURLE_COULDNT_RESOLVE_HOST && curl_text == "getaddrinfo() thread failed to start") {
    return ErrorKind::out_of_threads;
  }
  return ErrorKind::network;
}

Error Transfer::failure_of(CURLcode code) const {
  long os_errno = socket_errno_;
  if (os_errno == 0) curl().easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &os_errno);
  const ErrorKind kind = failure_kind(code, os_errno, error_buffer_.data());
  std::string detail;
  if (code == CURLE_ABORTED_BY_CALLBACK && !source_error_.empty()) {
    detail = "request body: " + source_error_;
  } else if ((code == CURLE_SEND_FAIL_REWIND || code == CURLE_GOT_NOTHING) && !head_done_) {
    // A connection that closed unanswered, kept alive or new: the request is not sent again.
    detail = "the connection ended without an answer";
  } else if (!framing_error_.empty()) {
    detail = framing_error_;
  } else if (code == CURLE_OUT_OF_MEMORY && !head_done_) {
    // libcurl's words when one line of the head passes its own cap.
    detail = "the answer's head is too large";
  } else if (error_buffer_[0] != '\0') {
    detail = error_buffer_.data();
  } else {
    detail = curl().easy_strerror(code);
  }
  return failure(kind, std::move(detail));
}

curl_socket_t Transfer::on_open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(self);
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  t->socket_errno_ = fd == CURL_SOCKET_BAD ? errno : 0;
  return fd;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  t->last_activity_ = core::Clock::now();
  std::size_t& counted = t->head_done_ ? t->trailer_bytes_ : t->head_bytes_;
  counted += n;
  if (counted > kMostHeadBytes) {
    t->framing_error_ =
        t->head_done_ ? "the answer's trailers are too large" : "the answer's head is too large";
    return 0;
  }
  if (t->head_done_) return n;  // trailers: counted, never kept
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  // libcurl hands on each head's status line first, whatever its letter case; its code is
  // libcurl's reading of it, taken when the head ends.
  if (t->status_line_next_) {
    t->status_line_next_ = false;
    return n;
  }
  if (line.empty()) {
    long code = 0;
    curl().easy_getinfo(t->easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    // libcurl reads another head after an interim answer, but not after a 101, since no
    // request here asks to switch protocols.
    if (is_interim(code)) {
      t->headers_.clear();
      t->status_line_next_ = true;
      return n;
    }
    t->status_ = static_cast<std::uint16_t>(code);
    t->head_done_ = true;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers_.empty()) {
    auto& value = t->headers_.back().second;
    value += ' ';
    value += trim_ows(line);
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_ows(line.substr(colon + 1));
  const bool length = same_header_name(name, "content-length");
  // libcurl would take the last of two lengths, or let chunking override a length: where the
  // body ends is then anybody's guess.
  if (length && !t->same_length_as_before(value)) {
    t->framing_error_ = "the answer announces two different lengths";
    return 0;
  }
  if ((length && has_header(t->headers_, "transfer-encoding")) ||
      (same_header_name(name, "transfer-encoding") && has_header(t->headers_, "content-length"))) {
    t->framing_error_ = "the answer announces both a length and a transfer coding";
    return 0;
  }
  t->headers_.emplace_back(std::string(name), std::string(value));
  return n;
}

bool Transfer::same_length_as_before(std::string_view value) const {
  std::optional<std::uint64_t> seen;
  const auto agrees = [&](std::string_view element) {
    const auto length = parse_decimal(element);
    if (length && seen && *length != *seen) return false;
    if (length) seen = length;
    return true;
  };
  for (const auto& [n, v] : headers_) {
    if (same_header_name(n, "content-length") && !each_element(v, agrees)) return false;
  }
  return each_element(value, agrees);
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  t->last_activity_ = core::Clock::now();
  // Body bytes before a complete head mean the head was misread; held back, they would wait for
  // a reader that never comes, and the peer's close with them.
  if (!t->head_done_) {
    t->framing_error_ = "the answer's body came before its head";
    return 0;
  }
  if (t->sink_ != nullptr) {
    if (!(*t->sink_)(std::string_view(data, n))) {
      t->sink_stopped_ = true;
      return 0;
    }
    t->last_activity_ = core::Clock::now();  // a slow sink is no silence of the peer
    return n;
  }
  if (!t->reading_ || t->pending_.size() >= kPendingCap) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->pending_.append(data, n);
  return n;
}

std::size_t Transfer::on_read(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t room = size * count;
  auto got = t->setup_.source->read(std::span<char>(data, room));
  if (!got) {
    t->source_error_ = std::move(got.error());
    return CURL_READFUNC_ABORT;
  }
  const std::size_t n = std::min(*got, room);
  t->last_activity_ = core::Clock::now();
  t->source_sent_ += n;
  if (n == 0 || t->source_sent_ >= t->setup_.source->length) t->source_done_at_ = t->last_activity_;
  return n;
}

std::size_t Transfer::on_read_held(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::string& bytes = *t->setup_.bytes;
  const std::size_t n = std::min(size * count, bytes.size() - t->held_sent_);
  std::memcpy(data, bytes.data() + t->held_sent_, n);
  t->held_sent_ += n;
  return n;
}

}  // namespace velmo::backend::http::detail
