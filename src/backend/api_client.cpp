#include "backend/api_client.h"

#include "core/never_destroyed.h"

namespace velmo::backend {

http::ClientOptions api_client_options() {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(20);
  options.tcp_keepalive = std::chrono::seconds(30);
  options.tcp_nodelay = true;
  return options;
}

const http::Client& main_http_client() {
  // Never destroyed: at exit a request may still run on some worker thread.
  static core::NeverDestroyed<http::Client> client(api_client_options());
  return client.get();
}

}  // namespace velmo::backend
