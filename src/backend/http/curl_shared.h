#pragma once
// What transfers share: libcurl itself, loaded and initialised by the first transfer, the
// process-wide share of DNS answers, each client's pool of connections, and the trust settings.
// Internal to the transfer layer.

#include <curl/curl.h>

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_library.h"

namespace velmo::backend::http::detail {

// The library's name as the loader finds it. The program does not link libcurl: the loader
// would map it and its dozen libraries before main, and the start waits for the loader.
inline constexpr char kCurlLibrary[] = "libcurl.so.4";

// The libcurl functions the transfer layer calls.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// libcurl, loaded and initialised by the first call that can (from any thread), or why it
// cannot be used now: the library is missing, or the process has no descriptor left to open it.
std::expected<const CurlApi*, core::LoadFailure> load_curl();
// The same once load_curl() succeeded: for code that holds something libcurl made.
const CurlApi& curl();

struct EasyDeleter {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The share of DNS answers that every easy handle joins, once load_curl() succeeded. It lives
// until the process ends.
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

  // A multi handle with no transfer in it, once load_curl() succeeded; null when libcurl cannot
  // make one.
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
