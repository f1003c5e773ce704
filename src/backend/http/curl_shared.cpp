#include "backend/http/curl_shared.h"

#include <array>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "backend/http/http.h"
#include "core/never_destroyed.h"

namespace velmo::backend::http {

namespace detail {

namespace {

std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

struct Shared {
  Shared() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("HTTP client");
    share = curl_share_init();
    if (share == nullptr) throw std::runtime_error("HTTP client");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // The system store is libcurl's built-in bundle and folder; these two are the only outside
    // overrides of trust, read once like OpenSSL itself does.
    ca_file = non_empty_env("SSL_CERT_FILE");
    ca_dir = non_empty_env("SSL_CERT_DIR");
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;

  std::mutex overrides_mutex;
  TransportOverrides overrides;
};

// Never destroyed: at exit a transfer may still run on some worker thread.
Shared& shared() {
  static core::NeverDestroyed<Shared> holder;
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
  MultiHandle multi(curl_multi_init());
  if (multi) curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kConnectionsPerMulti);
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

CURLSH* shared_cache() {
  return shared().share;
}

Trust current_trust() {
  Shared& s = shared();
  Trust trust;
  trust.ca_file = s.ca_file;
  trust.ca_dir = s.ca_dir;
  std::lock_guard lock(s.overrides_mutex);
  trust.roots_pem = s.overrides.trust_roots_pem;
  trust.connect_to = s.overrides.connect_to;
  return trust;
}

}  // namespace detail

void set_transport_overrides(TransportOverrides overrides) {
  auto& s = detail::shared();
  std::lock_guard lock(s.overrides_mutex);
  s.overrides = std::move(overrides);
}

}  // namespace velmo::backend::http
