#include "backend/http/curl_shared.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "backend/http/http.h"
#include "core/never_destroyed.h"
#include "core/runtime.h"
#include "core/shared_library.h"

namespace velmo::backend::http {

namespace detail {

namespace {

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void bind_curl(core::SymbolBinder& bind, CurlApi& api) {
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_pause, "curl_easy_pause");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.multi_init, "curl_multi_init");
  bind(api.multi_cleanup, "curl_multi_cleanup");
  bind(api.multi_setopt, "curl_multi_setopt");
  bind(api.multi_add_handle, "curl_multi_add_handle");
  bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind(api.multi_perform, "curl_multi_perform");
  bind(api.multi_poll, "curl_multi_poll");
  bind(api.multi_wakeup, "curl_multi_wakeup");
  bind(api.multi_info_read, "curl_multi_info_read");
  bind(api.multi_strerror, "curl_multi_strerror");
  bind(api.share_init, "curl_share_init");
  bind(api.share_setopt, "curl_share_setopt");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
}

// libcurl once loaded: its functions, initialised, and the share of DNS answers. What fails is
// tried again by the next transfer, as the library's own loading is.
struct Loaded {
  Loaded() : library(kCurlLibrary, &bind_curl) {}

  std::expected<const CurlApi*, core::LoadFailure> get() {
    auto got = try_get();
    // Every request fails for it, and none of their answers need name the library: the reason
    // is said once. A shortage of descriptors passes, and says nothing.
    if (!got && !got.error().out_of_descriptors && !said.test_and_set()) {
      std::fprintf(stderr, "velmo: no request can reach a server: %s\n", got.error().text.c_str());
    }
    return got;
  }

  std::expected<const CurlApi*, core::LoadFailure> try_get() {
    if (const CurlApi* ready = api.load(std::memory_order_acquire)) return ready;
    std::lock_guard guard(mutex);
    if (const CurlApi* ready = api.load(std::memory_order_relaxed)) return ready;
    auto loaded = library.get();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const CurlApi& c = **loaded;
    // Counted by libcurl: a second call after a failure further on is harmless.
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return std::unexpected(core::LoadFailure{std::string(kCurlLibrary) + " cannot start"});
    }
    share = c.share_init();
    if (share == nullptr) {
      return std::unexpected(core::LoadFailure{std::string(kCurlLibrary) + " cannot start"});
    }
    c.share_setopt(share, CURLSHOPT_LOCKFUNC, &Loaded::lock);
    c.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Loaded::unlock);
    c.share_setopt(share, CURLSHOPT_USERDATA, this);
    c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    api.store(&c, std::memory_order_release);
    return &c;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Loaded*>(self)->locks[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Loaded*>(self)->locks[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  core::OnDemandLibrary<CurlApi> library;
  std::mutex mutex;
  std::atomic<const CurlApi*> api{nullptr};  // set once everything here succeeded
  std::atomic_flag said;                     // a failure to load was written out
  CURLSH* share = nullptr;                   // written before api
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// Never destroyed: at exit a transfer may still run on some worker thread.
Loaded& loaded() {
  static core::NeverDestroyed<Loaded> holder;
  return holder.get();
}

// What a transfer is told to trust; none of it needs libcurl.
struct Settings {
  Settings() {
    // The system store is libcurl's built-in bundle and folder; these two are the only outside
    // overrides of trust, read once like OpenSSL itself does.
    ca_file = non_empty_env("SSL_CERT_FILE");
    ca_dir = non_empty_env("SSL_CERT_DIR");
  }

  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;

  std::mutex overrides_mutex;
  TransportOverrides overrides;
};

Settings& settings() {
  static core::NeverDestroyed<Settings> holder;
  return holder.get();
}

// Idle multi handles a client keeps; each holds the few connections of its last transfers.
constexpr std::size_t kIdleMultis = 32;
constexpr long kConnectionsPerMulti = 4;

}  // namespace

MultiHandle ConnectionPool::borrow(std::string_view origin) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->origin == origin) {
        MultiHandle multi = std::move(it->multi);
        idle_.erase(std::next(it).base());
        return multi;
      }
    }
    // Another origin: the least recently used handle, whose connections are the stalest.
    if (!idle_.empty()) {
      MultiHandle multi = std::move(idle_.front().multi);
      idle_.pop_front();
      return multi;
    }
  }
  MultiHandle multi(curl().multi_init());
  if (multi) curl().multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kConnectionsPerMulti);
  return multi;
}

void ConnectionPool::give_back(MultiHandle multi, std::string origin) {
  MultiHandle evicted;
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{std::move(multi), std::move(origin)});
    if (idle_.size() > kIdleMultis) {
      evicted = std::move(idle_.front().multi);
      idle_.pop_front();
    }
  }
  // Closing its connections happens outside the lock.
}

std::expected<const CurlApi*, core::LoadFailure> load_curl() {
  return loaded().get();
}

const CurlApi& curl() {
  return *loaded().api.load(std::memory_order_acquire);
}

CURLSH* shared_cache() {
  return loaded().share;
}

Trust current_trust() {
  Settings& s = settings();
  Trust trust;
  trust.ca_file = s.ca_file;
  trust.ca_dir = s.ca_dir;
  std::lock_guard lock(s.overrides_mutex);
  trust.roots_pem = s.overrides.trust_roots_pem;
  trust.connect_to = s.overrides.connect_to;
  return trust;
}

}  // namespace detail

void load_ahead(core::Runtime& runtime) {
  static std::atomic_flag posted;
  if (posted.test_and_set()) return;
  runtime.spawn_blocking([] { (void)detail::load_curl(); });
}

void set_transport_overrides(TransportOverrides overrides) {
  auto& s = detail::settings();
  std::lock_guard lock(s.overrides_mutex);
  s.overrides = std::move(overrides);
}

}  // namespace velmo::backend::http
