#pragma once
// The URL policy that every remote media or file URL passes before any connection, and the
// guarded GET on the URL-policy client, whose redirects never leave the first URL's origin.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http/http.h"
#include "host/invocation.h"
#include "ipc/command_error.h"
#include "url/url.h"

namespace velmo::backend {

struct HostAllowList {
  std::vector<std::string> origins;  // ASCII origins, compared byte for byte
  std::vector<std::string> hosts;    // exact host names and "*." patterns, lower-case
};

// Copies both lists in order; A-Z in host entries become a-z.
HostAllowList new_host_allow_list(std::vector<std::string> origins, std::vector<std::string> hosts);

// The parsed URL that callers send, or invalid_url, not_https or host_not_allowed.
std::expected<url::Url, ipc::CommandError> check_url_policy(const HostAllowList& list,
                                                            std::string_view url_text);

bool host_pattern_matches(std::span<const std::string> hosts, std::string_view host);

// Follows a redirect while at most three were followed and the target keeps the first URL's
// origin; `requested` holds the first URL and every target followed so far.
bool same_origin_redirect_policy(const url::Url& target, std::span<const url::Url> requested);

// A transfer on the URL-policy client ends when its head is not complete this long after the
// request (interim answers and header lines do not restart the wait), or when, once the head is
// in, no byte came for the idle limit. There is no overall time-out, so a slow body takes as
// long as it takes.
inline constexpr std::chrono::seconds kPolicyHeadLimit{120};
inline constexpr std::chrono::seconds kPolicyIdleLimit{60};
// The limits in use: the constants unless a test set others.
std::chrono::milliseconds policy_head_limit();
std::chrono::milliseconds policy_idle_limit();
// For tests only; the program never sets them. None restores the constant.
void set_policy_head_limit_override(std::optional<std::chrono::milliseconds> limit);
void set_policy_idle_limit_override(std::optional<std::chrono::milliseconds> limit);

// The settings of the URL-policy client, for tests that need a variant of it.
http::ClientOptions policy_client_options();
// Built on first use and shared by every caller until the process ends.
const http::Client& policy_http_client();

// Sees the answer's content type, or none when it is absent or not plain visible ASCII.
using ContentTypePredicate = std::function<bool(std::optional<std::string_view> content_type)>;
bool accept_any_content_type(std::optional<std::string_view> content_type);

// A GET under the policy: the answer has a 2xx status, an announced length within the limit and
// an accepted content type; its body is not read yet.
std::expected<http::Response, ipc::CommandError> fetch_with_policy(
    const HostAllowList& list, std::string_view url_text, std::uint64_t limit,
    const ContentTypePredicate& accepts, std::stop_token stop = {});
// The same on another client.
std::expected<http::Response, ipc::CommandError> fetch_with_policy(
    const http::Client& client, const HostAllowList& list, std::string_view url_text,
    std::uint64_t limit, const ContentTypePredicate& accepts, std::stop_token stop = {});

// The whole body written into `body` as it arrives, or too_large as soon as more than `limit`
// bytes arrived.
std::expected<void, ipc::CommandError> read_body_into(http::Response& response, std::uint64_t limit,
                                                      host::AnswerBuffer& body);
// The same into plain bytes.
std::expected<host::Bytes, ipc::CommandError> read_body_capped(http::Response& response,
                                                               std::uint64_t limit);

// redirect_refused, timeout or network (cancelled when the caller's stop token ended it), or io
// when the process ran out of descriptors or threads. Nothing of libcurl's text is kept; a peer
// that went quiet is "no data for <limit>".
ipc::CommandError classify_request_error(http::Error error);

ipc::CommandError host_not_allowed_error();
ipc::CommandError too_large_error(std::uint64_t limit);
// io, "too many open files": the process has no descriptor left (EMFILE, ENFILE).
ipc::CommandError out_of_descriptors_error();
// io, "no thread could be started".
ipc::CommandError out_of_threads_error();

}  // namespace velmo::backend
