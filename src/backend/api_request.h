#pragma once
// Requests the page relays to the service's API: the client headers and authorization, the
// admitted page headers, and the answer with the response headers handed back.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api_origins.h"
#include "backend/http/http.h"
#include "core/json.h"
#include "ipc/command.h"

namespace velmo::backend {

// Page headers that may pass, by their lower-case names.
inline constexpr std::array<std::string_view, 7> PROXY_REQUEST_HEADERS = {
    "if-match",
    "if-none-match",
    "idempotency-key",
    "accept-language",
    "x-velmo-client-ui",
    "x-velmo-install-bucket",
    "x-velmo-client-capabilities"};

// Response headers handed back to the page, looked up in this order.
inline constexpr std::array<std::string_view, 5> FORWARDED_RESPONSE_HEADERS = {
    "etag", "retry-after", "x-request-id", "content-type", "cache-control"};

inline constexpr std::size_t kLongestProxyHeaderValue = 1024;

struct ApiResponse {
  std::uint16_t status = 0;
  std::string body;                            // UTF-8, invalid sequences replaced
  std::map<std::string, std::string> headers;  // ascending by name
};

// {"status":…,"body":…,"headers":{…}} in that order.
core::Json api_response_to_json(const ApiResponse& response);

// The upper-cased method (full Unicode mapping) when it is an HTTP token, else
// "invalid method: " and the text as given.
std::expected<std::string, std::string> parse_http_method(std::string_view text);

// The bearer when given (even blank), else the API key, else nothing.
std::string choose_token(const std::optional<std::string>& bearer,
                         const std::optional<std::string>& api_key);

// A request on a configured API origin carrying the client headers and, unless the token is
// blank, "Authorization: Bearer <token>"; else "host not allowed".
std::expected<http::Request, std::string> client_headers(const ApiOriginsRecord& record,
                                                         std::string method,
                                                         std::string_view url_text,
                                                         std::string_view token);
// The same under the state's lock; "API origins are busy" when it is poisoned.
std::expected<http::Request, std::string> authorized_request(ApiOrigins& state, std::string method,
                                                             std::string_view url_text,
                                                             std::string_view token);

// The body as JSON text with its content type; a null body means the request has none.
void attach_json_body(http::Request& request, const core::Json& body);

// Merges the admitted page headers into the request, replacing headers of the same name, and
// writes the names of dropped ones to standard error. Answers the dropped names.
std::vector<std::string> filter_proxy_headers(http::Request& request,
                                              const std::optional<ipc::StringMap>& page_headers);

std::map<std::string, std::string> forwarded_response_headers(const http::HeaderList& headers);

struct ApiRequestArgs {
  std::string method;
  std::string url;
  std::optional<std::string> bearer;
  std::optional<std::string> api_key;
  std::optional<core::Json> body;
  std::optional<ipc::StringMap> headers;
};

// How far an answer may go: its body at most `max_body` bytes, announced or sent; its head
// within `head_timeout` of sending; after the head, never `idle_timeout` without a byte. Past any
// of them the request fails with a text that names the limit.
struct ApiAnswerLimits {
  std::uint64_t max_body = std::uint64_t{64} << 20;
  std::chrono::milliseconds head_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
};

// Why an answer could not be read: the client's description, or the limit's text.
struct ApiAnswerFailure {
  std::string text;
  bool timed_out = false;
};

// The body of an answer whose head has arrived, at most `limit` bytes announced or sent; no byte
// past the limit is kept.
std::expected<std::string, ApiAnswerFailure> read_body_within(http::Response& response,
                                                              std::uint64_t limit);

// The ApiResponse of an answer whose head has arrived: its status, the forwarded headers and the
// body as text, at most `max_body` bytes announced or sent; no byte past the limit is kept.
std::expected<ApiResponse, ApiAnswerFailure> read_api_response(
    http::Response& response, std::uint64_t max_body = ApiAnswerLimits{}.max_body);

// Every status is an answer; the failures are the page's texts.
std::expected<ApiResponse, std::string> send_api_request(ApiOrigins& state,
                                                         const ApiRequestArgs& args,
                                                         std::stop_token stop = {},
                                                         const ApiAnswerLimits& limits = {});

}  // namespace velmo::backend
