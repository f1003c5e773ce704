#pragma once
// The API client: the one HTTP client for requests to the service's API origins.

#include "backend/http/http.h"

namespace velmo::backend {

// Redirects are never followed (a 3xx answer reaches the caller as it is); connect time-out 20 s,
// TCP keep-alive 30 s, no time-out of its own once connected.
http::ClientOptions api_client_options();

// Built on first use and shared by every caller until the process ends. It owns its connection
// pool: no other client's connection ever carries an API request.
const http::Client& main_http_client();

}  // namespace velmo::backend
