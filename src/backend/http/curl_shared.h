#pragma once
// What transfers share: libcurl's one-time initialisation, the process-wide share of DNS
// answers, each client's pool of connections, and the trust settings. Internal to the transfer
// layer.

#include <curl/curl.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::backend::http::detail {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Initialises libcurl on first use (from any thread, exactly once) and answers the share of DNS
// answers that every easy handle joins. It lives until the process ends.
//
// Connections and TLS sessions stay out of it: libcurl does not support one connection cache
// used by concurrent threads, and the TLS session cache of the libcurl in use races under load.
CURLSH* shared_cache();

// A client's connections. Each idle multi handle keeps the connections its last transfers left
// open; a transfer borrows one, preferably one that last talked to the same origin, and gives it
// back when it ends, so a connection is only ever used by one thread at a time and never by
// another client.
class ConnectionPool {
 public:
  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A multi handle with no transfer in it; null when libcurl cannot make one.
  MultiHandle borrow(std::string_view origin);
  void give_back(MultiHandle multi, std::string origin);

 private:
  struct Idle {
    MultiHandle multi;
    std::string origin;
  };
  std::mutex mutex_;
  std::deque<Idle> idle_;  // the most recently used last
};

struct Trust {
  std::optional<std::string> roots_pem;  // tests: these roots replace the system store
  std::optional<std::string> ca_file;    // SSL_CERT_FILE
  std::optional<std::string> ca_dir;     // SSL_CERT_DIR
  std::vector<std::string> connect_to;   // tests
};

// A copy of the settings in force now, taken when a transfer starts.
Trust current_trust();

}  // namespace velmo::backend::http::detail
