#pragma once
// The transfer layer: every HTTP(S) request of the program goes through a Client here.
//
// A Client holds its settings (redirect rule, time-outs, TCP options) and owns its connection
// pool; only DNS answers are shared by every client. A transfer borrows a curl_multi from its
// client's pool and drives it on the calling thread, polling at most 100 ms at a time, so a stop
// token or a time limit is seen promptly even when the peer sends nothing. send() returns once
// the head of the final answer has arrived; the body is then pulled chunk by chunk or streamed
// into a sink. libcurl itself is loaded by the first transfer, not when the program starts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "url/url.h"

namespace velmo::core {
class Runtime;
}

namespace velmo::backend::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a header value may hold on the wire: no byte below 0x20 except TAB, and no 0x7F.
// libcurl would send CR and LF as they are, so every value is checked before sending.
bool is_valid_header_value(std::string_view value);
// Only visible ASCII (0x20 to 0x7E) and TAB: the response header values handed on as text.
bool is_visible_ascii(std::string_view value);
// An RFC 9110 token: methods and header names.
bool is_token(std::string_view text);
bool same_header_name(std::string_view a, std::string_view b);

// A request body produced while it is sent (a file, for example). `read` fills the buffer and
// answers how many bytes it wrote, 0 at the end, or an error text that fails the request.
struct BodySource {
  std::uint64_t length = 0;
  std::function<std::expected<std::size_t, std::string>(std::span<char>)> read;
};

using RequestBody = std::variant<std::monostate, std::string, BodySource>;

struct Request {
  Request(std::string method_, url::Url url_) : method(std::move(method_)), url(std::move(url_)) {}

  std::string method;  // an HTTP token, sent as it is
  url::Url url;        // libcurl gets url.href(), our parser's serialization
  HeaderList headers;  // sent in this order
  RequestBody body;
  // For the whole exchange, redirects and body included; none by default.
  std::optional<std::chrono::milliseconds> timeout;
  // From sending until the head of the last answer is complete, counted once over the redirects
  // followed (interim answers, header lines and redirects do not restart it); for a BodySource,
  // from its last byte.
  std::optional<std::chrono::milliseconds> head_timeout;
  // Once the head is in, the longest wait for the next body byte while the reader asks for one;
  // before it, the longest pause in taking a BodySource's bytes.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Besides Host, exactly `headers` go out (libcurl's own Accept is left out too): for pre-signed
  // URLs whose signature may cover every header.
  bool only_given_headers = false;

  // Replaces every header of that name (ASCII case ignored) by one with this value, or adds it.
  void set_header(std::string_view name, std::string value);
};

enum class ErrorKind : std::uint8_t {
  invalid_request,   // refused before anything was sent (a bad header value, for example)
  redirect_refused,  // the client's redirect rule said no
  timeout,
  network,  // name resolution, connection, TLS, sending or receiving
  cancelled,
  // The process, not the network: no descriptor for a socket, no thread for the resolver.
  out_of_descriptors,
  out_of_threads,
};

struct Error {
  ErrorKind kind = ErrorKind::network;
  std::string url;     // the URL being requested when it failed
  std::string detail;  // libcurl's words, or our own check's
  bool reading_body = false;
  bool went_quiet = false;  // a timeout: no byte within the request's idle_timeout

  // One line for people: what failed, on which URL, and why.
  std::string describe() const;
};

// Asked for every redirect answer with its target and the URLs requested so far in this chain,
// the first one first. False refuses the redirect and fails the request.
using RedirectRule =
    std::function<bool(const url::Url& target, std::span<const url::Url> requested)>;

struct ClientOptions {
  RedirectRule redirects;  // empty: never followed, a 3xx answer comes back as it is
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
  std::optional<std::chrono::seconds> tcp_keepalive;
  bool tcp_nodelay = true;
  // Never through a proxy, whatever the environment names; otherwise libcurl's defaults hold
  // (https_proxy, all_proxy, no_proxy and their kin).
  bool no_proxy = false;
};

namespace detail {
class Transfer;
class ConnectionPool;
}  // namespace detail

// Receives body bytes as they arrive; answers false to stop reading.
using BodySink = std::function<bool(std::string_view chunk)>;

// An answer whose head has arrived. Dropping it before the body is read abandons the transfer.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // In arrival order, names as the peer wrote them.
  const HeaderList& headers() const;
  // The first value of that name, ASCII case ignored.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body length when the answer announces it exactly (Content-Length without chunking).
  std::optional<std::uint64_t> content_length() const;
  // The URL that gave this answer, after any redirects.
  const url::Url& url() const;
  bool reused_connection() const;
  // Replaces the request's idle_timeout for the rest of the body.
  void set_idle_timeout(std::optional<std::chrono::milliseconds> limit);

  // The next piece of the body, valid until the next call; empty at the end of the body.
  std::expected<std::string_view, Error> next_chunk();

  enum class End : std::uint8_t { complete, stopped };
  // Streams the rest of the body into the sink with no copy of ours in between.
  std::expected<End, Error> read_into(const BodySink& sink);
  // The rest of the body, uncapped: for answers known to be small.
  std::expected<std::string, Error> read_all();

 private:
  friend class Client;
  Response(std::unique_ptr<detail::Transfer> transfer, url::Url url);

  std::unique_ptr<detail::Transfer> transfer_;
  url::Url url_;
};

class Client {
 public:
  explicit Client(ClientOptions options);

  // Sends the request, follows redirects as the rule allows, and waits for the head of the final
  // answer. The stop token ends the transfer at any point, body reading included.
  std::expected<Response, Error> send(Request request, std::stop_token stop = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  // Shared with the transfers, which may outlive the client.
  std::shared_ptr<detail::ConnectionPool> pool_;
};

// Loads libcurl on the blocking pool, once, so that the first request does not wait for it; the
// first transfer loads it anyway when this has not run or has failed.
void load_ahead(core::Runtime& runtime);

// For tests only; the program never sets them. Roots trusted instead of the system store, and
// CURLOPT_CONNECT_TO entries ("host:port:address:port") that send a host name to a loopback peer.
struct TransportOverrides {
  std::optional<std::string> trust_roots_pem;
  std::vector<std::string> connect_to;
};
void set_transport_overrides(TransportOverrides overrides);

}  // namespace velmo::backend::http
