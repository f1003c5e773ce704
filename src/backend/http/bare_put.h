#pragma once
// A PUT of a body produced while it is sent, for object stores behind pre-signed URLs: besides
// Host the request carries exactly the given headers (libcurl's own Accept and Expect are left
// out, since the signature may cover every header). Redirects are never followed.

#include <cstdint>
#include <expected>
#include <stop_token>

#include "backend/http/http.h"

namespace velmo::backend::http {

// The status once the head of the answer has arrived; the answer's body is not read. Header
// names must be tokens and values valid, else invalid_request before anything is sent.
std::expected<std::uint16_t, Error> send_bare_put(const ClientOptions& options, const url::Url& url,
                                                  const HeaderList& headers, BodySource body,
                                                  std::stop_token stop = {});

}  // namespace velmo::backend::http
