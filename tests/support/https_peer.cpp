/*
 * Provides loopback servers for client tests, with certificates issued at run time by one test
 * authority per process. HttpsPeer uses httplib: a handler records the request, copies the
 * configured route under the mutex and plays the reply, with stalls and holds waiting on a
 * condition variable that the destructor wakes. RawHttpsPeer drives OpenSSL directly over
 * non-blocking sockets, for exact answer bytes and abrupt endings. The listeners for silent or
 * refused connections need no TLS. Clients have to trust the authority's PEM to accept the TLS
 * servers.
 */
#include "https_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace velmo::testing {

namespace {

// These deleters let unique_ptr release the OpenSSL objects, also when require() throws halfway
// through building a certificate.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies what some values are computed from: "hash" needs the subject's public
  // key, and "keyid:always" reads the issuer's key identifier. So the key must be set on cert
  // before this call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "extension");
  // -1 appends at the end. The certificate stores a copy, so the extension made here still has to
  // be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_certificate(EVP_PKEY* key, const char* common_name) {
  // Serial numbers differ within the process, since clients may treat two certificates with the
  // same issuer and serial as one.
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  require(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago, which tolerates a small clock difference, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so it is copied before the BIO is freed on return.
  return std::string(data, static_cast<std::size_t>(size));
}

// Builds a self-signed certificate: issuer and subject are the same name and its own key signs it.
// The signature covers the extensions, so it has to come after them, and the PEM text after the
// signature.
struct Authority {
  Authority() {
    key.reset(EVP_EC_gen("P-256"));
    require(key != nullptr, "CA key");
    cert = new_certificate(key.get(), "velmo test CA");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "CA signature");
    pem = to_pem(cert.get());
  }
  Key key;
  Cert cert;
  std::string pem;
};

Authority& authority() {
  // Built on first use and then shared, so certificates of different peers in one process verify
  // against the same CA. Initialisation of a local static is thread-safe.
  static Authority ca;
  return ca;
}

struct ServerIdentity {
  Key key;
  Cert cert;
};

ServerIdentity server_identity(const std::vector<std::string>& dns_names) {
  Authority& ca = authority();
  ServerIdentity id;
  id.key.reset(EVP_EC_gen("P-256"));
  require(id.key != nullptr, "server key");
  id.cert = new_certificate(id.key.get(), "127.0.0.1");
  X509_set_issuer_name(id.cert.get(), X509_get_subject_name(ca.cert.get()));
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const auto& name : dns_names) names += ",DNS:" + name;
  add_extension(id.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(id.cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(id.cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(id.cert.get(), ca.cert.get(), NID_subject_alt_name, names);
  add_extension(id.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
  // Copies the CA's subject key identifier, which is why the authority has to carry one.
  add_extension(id.cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
  require(X509_sign(id.cert.get(), ca.key.get(), EVP_sha256()) > 0, "server signature");
  return id;
}

// The same bytes for every generated body, so that a reader can check what it got.
const std::array<char, 65536>& pattern() {
  static const std::array<char, 65536> bytes = [] {
    std::array<char, 65536> out{};
    // Letters run a to z and repeat within the block. The last index, 65535, gives 'p' (65535 % 26
    // = 15), and the next block starts at 'a' again, so a reader must reduce its offset modulo
    // 65536 before the letter.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
  }();
  return bytes;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can be; hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string content_type_of(const PeerReply& reply) {
  for (const auto& [name, value] : reply.headers) {
    if (lower(name) == "content-type") return value;
  }
  return {};
}

bool is_pseudo_header(const std::string& name) {
  // httplib puts these entries among the request headers itself; the client did not send them, so
  // they are kept out of the record.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

const std::array<char, 65536>& generated_pattern() {
  return pattern();
}

const std::string& test_ca_pem() {
  return authority().pem;
}

const std::string& test_ca_file() {
  static const std::string path = [] {
    std::random_device rd;
    const auto file =
        std::filesystem::temp_directory_path() / ("velmo-test-ca-" + std::to_string(rd()) + ".pem");
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(file) << test_ca_pem();
    // A static object, so the file stays for the life of the process and is removed at normal
    // exit; the error code keeps a failed removal from throwing there.
    static const struct Remove {
      std::filesystem::path p;
      ~Remove() {
        std::error_code ec;
        std::filesystem::remove(p, ec);
      }
    } remove{file};
    return file.string();
  }();
  return path;
}

std::optional<std::string> SeenRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    // Names were lowered when the request was recorded, so an argument with capitals finds
    // nothing. Headers are sorted by name and value, so of several with one name the smallest
    // value is returned.
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

HttpsPeer::HttpsPeer() : HttpsPeer(Options{}) {}

HttpsPeer::HttpsPeer(Options options) {
  // A client that hangs up mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  if (options.tls) {
    ServerIdentity id = server_identity(options.dns_names);
    server_ = std::make_unique<httplib::SSLServer>(id.cert.get(), id.key.get());
    scheme_ = "https";
  } else {
    server_ = std::make_unique<httplib::Server>();
    scheme_ = "http";
  }
  // Without this, small writes could be held back and merged, and the timing of separate pieces
  // would be lost.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(100000);
  // An idle kept-alive connection holds a server thread until this passes, also when stopping.
  server_->set_keep_alive_timeout(1);

  // Runs on the server's threads. The request is recorded and waiters are woken before any reply
  // is made, so wait_for_hits can return while the client still waits. Reply options are tested in
  // a fixed order: echo, stalled head, hold until hang-up, then delay, and after that the first
  // matching kind of body.
  const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen{req.method, req.path, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) {
      if (!is_pseudo_header(name)) seen.headers.emplace_back(lower(name), value);
    }
    std::sort(seen.headers.begin(), seen.headers.end());
    for (const auto& [name, part] : req.files) {
      seen.parts.push_back({part.name, part.filename, part.content_type, part.content});
    }
    std::optional<Route> route;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      // The route is copied, so the lock is not held during a slow reply and a test may replace
      // the route meanwhile.
      if (auto found = routes_.find(req.path); found != routes_.end()) route = found->second;
    }
    changed_.notify_all();
    if (!route) {
      res.status = 404;
      res.set_content("no such path", "text/plain");
      return;
    }
    if (route->echo) {
      nlohmann::ordered_json echoed = nlohmann::ordered_json::object();
      // The headers come in sorted order; for a repeated name the last value overwrites the
      // earlier ones.
      for (const auto& [name, value] : seen.headers) echoed[name] = value;
      res.set_content(echoed.dump(), "application/json");
      return;
    }
    const PeerReply& reply = route->reply;
    if (reply.stall_head) {
      wait_until_stopped();
      return;
    }
    if (reply.hold_until_hangup) {
      // Without TLS there is no SSL object to take the descriptor from; -1 makes the call wait for
      // the stop instead.
      hold_until_hangup(req.ssl != nullptr ? SSL_get_fd(req.ssl) : -1, req.path);
      return;
    }
    if (reply.delay_head.count() > 0) wait_until_stopped(reply.delay_head);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    const std::string type = content_type_of(reply);

    if (reply.generated_bytes > 0 && reply.chunked) {
      // The provider runs after this handler has returned, so it captures the total by value.
      res.set_chunked_content_provider(
          type, [total = reply.generated_bytes](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= total) {
              sink.done();
              return true;
            }
            const auto& bytes = pattern();
            // For 70000 bytes the calls write 65536, then 4464, then finish. Full blocks keep each
            // offset at a multiple of the pattern length, so writing from its start stays in step.
            const std::size_t n = std::min<std::uint64_t>(bytes.size(), total - offset);
            return sink.write(bytes.data(), n);
          });
    } else if (reply.generated_bytes > 0) {
      res.set_content_provider(reply.generated_bytes, type,
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const auto& bytes = pattern();
                                 // Here the offset may fall inside the pattern: at 70000 the
                                 // position is 4464, and at most 65536 - 4464 = 61072 bytes follow
                                 // before the pattern wraps.
                                 const std::size_t at = offset % bytes.size();
                                 const std::size_t n = std::min(length, bytes.size() - at);
                                 return sink.write(bytes.data() + at, n);
                               });
    } else if (reply.chunked || !reply.pieces.empty() || reply.hold_rest) {
      res.set_chunked_content_provider(
          type, [this, reply](std::size_t offset, httplib::DataSink& sink) {
            if (offset == 0 && !reply.body.empty() &&
                !sink.write(reply.body.data(), reply.body.size())) {
              return false;
            }
            if (reply.hold_rest) {
              std::unique_lock lock(mutex_);
              // Waiting gives the mutex up, so other requests go on. stopping_ is part of the
              // condition so that a held body cannot block the destructor.
              changed_.wait(lock, [&] { return released_ || stopping_; });
            }
            for (const std::string& piece : reply.pieces) {
              if (piece.empty()) continue;  // an empty chunk ends the body
              // Spaced, so that the client tends to read each piece on its own.
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
              if (!sink.write(piece.data(), piece.size())) return false;
            }
            if (reply.stall_body) {
              wait_until_stopped();
              // Returning false breaks the answer off without the final chunk, so the client can
              // tell that the body is incomplete.
              return false;
            }
            sink.done();
            return true;
          });
    } else if (reply.announced_length || reply.stall_body) {
      // Without an explicit length, one byte more than the body is announced: "abc" promises 4
      // bytes, and the client waits for the fourth.
      const std::uint64_t length = reply.announced_length.value_or(reply.body.size() + 1);
      res.set_content_provider(
          length, type, [this, reply](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < reply.body.size()) {
              // The provider is called again while announced bytes are outstanding; once the
              // offset reaches the body's end, the call falls through to the stall.
              return sink.write(reply.body.data() + offset, reply.body.size() - offset);
            }
            // What remains of the announced length never comes.
            wait_until_stopped();
            return false;
          });
    } else {
      res.body = reply.body;
    }
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  server_->Delete(".*", handle);
  server_->Options(".*", handle);

  // Bound on this thread, so the system-chosen port is known before the listening thread starts.
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("test peer: cannot bind");
  port_ = static_cast<std::uint16_t>(port);
  // The constructor returns once the server reports that it runs, so a first request meets a
  // listening server and the destructor's stop() a started one.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsPeer::~HttpsPeer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a handler between its check and its sleep cannot miss the
    // wake-up. Handlers have to be released before the join, because a stalled one would keep its
    // server thread busy.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string HttpsPeer::origin() const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_);
}

std::string HttpsPeer::url(std::string_view path) const {
  return origin() + std::string(path);
}

void HttpsPeer::reply(const std::string& path, PeerReply reply) {
  std::lock_guard lock(mutex_);
  // A later call replaces the route for requests still to come; an answer in progress keeps its
  // own copy.
  routes_[path] = Route{std::move(reply), false};
}

void HttpsPeer::redirect(const std::string& path, const std::string& location, int status) {
  PeerReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", location);
  // this-> is needed because the local variable hides the method of the same name.
  this->reply(path, std::move(reply));
}

void HttpsPeer::echo_headers(const std::string& path) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{PeerReply{}, true};
}

int HttpsPeer::hits(std::string_view path) const {
  std::lock_guard lock(mutex_);
  // Requests to paths without a route count as well, since recording comes before the 404.
  return static_cast<int>(
      std::count_if(seen_.begin(), seen_.end(), [&](const auto& s) { return s.path == path; }));
}

bool HttpsPeer::wait_for_hits(std::string_view path, int count,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // The whole record is counted again at each wake-up, so hits from before the call count and
    // spurious wake-ups do no harm.
    return std::count_if(seen_.begin(), seen_.end(),
                         [&](const auto& s) { return s.path == path; }) >= count;
  });
}

std::vector<SeenRequest> HttpsPeer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::optional<SeenRequest> HttpsPeer::last_request(std::string_view path) const {
  std::lock_guard lock(mutex_);
  for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
    if (it->path == path) return *it;
  }
  return std::nullopt;
}

// Takes the mutex itself, so callers must not hold it. With a limit it serves as a delay that a
// stop cuts short.
void HttpsPeer::wait_until_stopped(std::optional<std::chrono::milliseconds> at_most) {
  std::unique_lock lock(mutex_);
  if (at_most) {
    changed_.wait_for(lock, *at_most, [&] { return stopping_; });
  } else {
    changed_.wait(lock, [&] { return stopping_; });
  }
}

void HttpsPeer::release_held() {
  {
    std::lock_guard lock(mutex_);
    // The flag stays set, so bodies held by later requests pass straight through as well.
    released_ = true;
  }
  changed_.notify_all();
}

int HttpsPeer::hangups(std::string_view path) const {
  std::lock_guard lock(mutex_);
  const auto found = hangups_.find(path);
  return found == hangups_.end() ? 0 : found->second;
}

bool HttpsPeer::wait_for_hangups(std::string_view path, int count,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const auto found = hangups_.find(path);
    return found != hangups_.end() && found->second >= count;
  });
}

void HttpsPeer::hold_until_hangup(int fd, const std::string& path) {
  while (fd >= 0) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // Only the hang-up is asked for, so more data from the client does not wake the poll. The 50
    // ms limit lets the loop look at stopping_ again.
    pollfd watched{fd, POLLRDHUP, 0};
    if (::poll(&watched, 1, 50) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      {
        std::lock_guard lock(mutex_);
        ++hangups_[path];
      }
      changed_.notify_all();
      return;
    }
  }
  // Reached only with a negative fd, since the loop above otherwise ends by returning.
  wait_until_stopped();
}

namespace {

// A socket listening on 127.0.0.1 and an ephemeral port.
int listen_on_loopback(std::uint16_t& port, int backlog = 16) {
  // Non-blocking, because the accept loops rely on accept4 answering -1 when no connection is
  // pending.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("test peer: cannot listen");
  }
  // The address was bound with port 0; getsockname has replaced that with the port the system
  // chose.
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

namespace {

// The length of a complete request in `in` (head and announced body), or 0 while more must come.
std::size_t complete_request(const std::string& in) {
  const auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  std::size_t body = 0;
  const std::string head = lower(in.substr(0, head_end));
  if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:", and strtoull skips the space after it. Without
    // this header the body counts as empty.
    body = std::strtoull(head.c_str() + at + 17, nullptr, 10);
  }
  // For "POST / HTTP/1.1\r\nContent-Length: 5" the head ends at 34, so the request is complete at
  // 34 + 4 + 5 = 43 bytes.
  const std::size_t total = head_end + 4 + body;
  return in.size() >= total ? total : 0;
}

}  // namespace

// One client's progress, kept between calls of advance() because the socket can run dry or fill up
// at any step. The connection belongs to a single serving thread, so its fields need no lock.
struct RawHttpsPeer::Connection {
  enum class State : std::uint8_t { handshake, reading, writing, holding, done };
  int fd = -1;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl{nullptr, SSL_free};
  State state = State::handshake;
  std::string in;
  std::size_t written = 0;
  // Tells serve() to poll for writability too; TLS may need to write even while it is reading.
  bool wants_write = false;
  std::string owed;  // repeated bytes due and not yet written
  std::chrono::steady_clock::time_point next_repeat{};
};

RawHttpsPeer::RawHttpsPeer(std::string answer, Then then)
    : RawHttpsPeer(std::move(answer), then, {}, std::chrono::milliseconds(0)) {}

RawHttpsPeer::RawHttpsPeer(std::string answer, std::string repeated,
                           std::chrono::milliseconds every)
    : RawHttpsPeer(std::move(answer), Then::hold, std::move(repeated), every) {}

RawHttpsPeer::RawHttpsPeer(std::string answer, Then then, std::string repeated,
                           std::chrono::milliseconds every)
    : answer_(std::move(answer)), then_(then), repeated_(std::move(repeated)), every_(every) {
  std::signal(SIGPIPE, SIG_IGN);
  // The context takes its own references to certificate and key, so this local identity may go at
  // the end of the constructor.
  ServerIdentity id = server_identity({});
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  require(ctx != nullptr, "SSL_CTX_new");
  context_ = std::shared_ptr<void>(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  require(SSL_CTX_use_certificate(ctx, id.cert.get()) == 1, "certificate");
  require(SSL_CTX_use_PrivateKey(ctx, id.key.get()) == 1, "private key");
  // Partial writes let advance() count what was sent. The moving buffer mode is needed because
  // owed can be reallocated between a blocked SSL_write and its retry, and OpenSSL otherwise
  // insists on the same address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  fd_ = listen_on_loopback(port_, 4096);
  // Each thread serves the connections it accepted; a free one takes the next.
  constexpr int kServers = 8;
  // Started last, since the threads use the context and the listening socket at once.
  for (int i = 0; i < kServers; ++i) threads_.emplace_back([this] { serve(); });
}

RawHttpsPeer::~RawHttpsPeer() {
  stopping_ = true;
  // The threads notice the flag at their next turn. They poll the listening socket, so it is
  // closed after they have ended.
  for (auto& thread : threads_) thread.join();
  ::close(fd_);
}

std::string RawHttpsPeer::origin() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::string RawHttpsPeer::url(std::string_view path) const {
  return origin() + std::string(path);
}

std::vector<std::string> RawHttpsPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawHttpsPeer::hang_up_at(std::size_t ordinal) {
  std::lock_guard lock(mutex_);
  // Ordinals count from 0 over the requests of all connections, in the order they were recorded.
  hang_ups_.push_back(ordinal);
}

// Moves a connection through its states until the socket would block or the connection ends;
// serve() calls it again when poll reports something or a repeat is due. It must not wait, because
// one thread serves many connections.
void RawHttpsPeer::advance(Connection& c) {
  using State = Connection::State;
  // True to go on; false when the call has to wait for the socket (or the connection ended).
  const auto settle = [&](int result) {
    const int error = SSL_get_error(c.ssl.get(), result);
    c.wants_write = error == SSL_ERROR_WANT_WRITE;
    // Wanting to read or write just means trying again later; anything else, including the
    // client's orderly close, ends the connection.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) c.state = State::done;
    return false;
  };
  char buffer[16384];
  while (true) {
    switch (c.state) {
      case State::handshake: {
        const int r = SSL_accept(c.ssl.get());
        if (r != 1) return (void)settle(r);
        c.state = State::reading;
        break;
      }
      case State::reading: {
        const int n = SSL_read(c.ssl.get(), buffer, sizeof buffer);
        if (n <= 0) return (void)settle(n);
        c.in.append(buffer, static_cast<std::size_t>(n));
        // A request can arrive over several reads, so the bytes gather in c.in until head and body
        // are complete.
        if (const std::size_t length = complete_request(c.in); length > 0) {
          std::lock_guard lock(mutex_);
          requests_.push_back(c.in.substr(0, length));
          c.in.erase(0, length);
          // size() - 1 is the ordinal of the request just stored: after hang_up_at(1), the second
          // one recorded ends its connection without an answer.
          c.state = std::ranges::find(hang_ups_, requests_.size() - 1) != hang_ups_.end()
                        ? State::done
                        : State::writing;
        }
        break;
      }
      case State::writing: {
        if (c.written < answer_.size()) {
          const int n = SSL_write(c.ssl.get(), answer_.data() + c.written,
                                  static_cast<int>(answer_.size() - c.written));
          if (n <= 0) return (void)settle(n);
          c.written += static_cast<std::size_t>(n);
          break;
        }
        if (then_ == Then::close) {
          SSL_shutdown(c.ssl.get());
          c.state = State::done;
          return;
        }
        if (then_ == Then::keep_alive) {
          // The next request on this connection gets the answer from its first byte again.
          c.written = 0;
          c.state = State::reading;
          break;
        }
        c.state = State::holding;
        c.next_repeat = std::chrono::steady_clock::now() + every_;
        break;
      }
      case State::holding: {
        // Overdue bytes go out before reading; if the write blocks, the rest stays in owed for the
        // next call.
        if (!c.owed.empty()) {
          const int n = SSL_write(c.ssl.get(), c.owed.data(), static_cast<int>(c.owed.size()));
          if (n <= 0) return (void)settle(n);
          c.owed.erase(0, static_cast<std::size_t>(n));
          break;
        }
        // Whatever else the client sends is ignored; its hanging up ends the connection.
        const int n = SSL_read(c.ssl.get(), buffer, sizeof buffer);
        if (n <= 0) return (void)settle(n);
        break;
      }
      case State::done:
        return;
    }
  }
}

void RawHttpsPeer::serve() {
  auto* ctx = static_cast<SSL_CTX*>(context_.get());
  std::vector<std::unique_ptr<Connection>> open;
  std::vector<pollfd> waiting;
  while (!stopping_) {
    // Entry 0 is the listener and entry i belongs to open[i - 1]. That pairing holds as long as
    // open does not change before the loop below is through.
    waiting.assign(1, pollfd{fd_, POLLIN, 0});
    for (const auto& c : open) {
      waiting.push_back(
          pollfd{c->fd, static_cast<short>(POLLIN | (c->wants_write ? POLLOUT : 0)), 0});
    }
    // The 20 ms limit bounds how late a stop or a due repeat is noticed when no socket is active.
    const int ready = ::poll(waiting.data(), waiting.size(), 20);
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 1; i < waiting.size(); ++i) {
      Connection& c = *open[i - 1];
      const bool due =
          !repeated_.empty() && c.state == Connection::State::holding && now >= c.next_repeat;
      if (due) {
        // Appended rather than replaced, so a client that reads slowly still gets each repeat in
        // full.
        c.owed += repeated_;
        c.next_repeat = now + every_;
      }
      if (due || (ready > 0 && waiting[i].revents != 0)) advance(c);
    }
    // Done after the loop to keep the index pairing intact. Freeing the SSL object does not close
    // a descriptor given by SSL_set_fd, so that is closed separately.
    std::erase_if(open, [](const auto& c) {
      if (c->state != Connection::State::done) return false;
      c->ssl.reset();
      ::close(c->fd);
      return true;
    });
    if ((waiting[0].revents & POLLIN) == 0) continue;
    // One a turn: the other threads, woken too, take the rest of a burst.
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Ordinary here: another serving thread may have taken the connection that woke this one.
    if (client < 0) continue;
    ++connections_;
    auto c = std::make_unique<Connection>();
    c->fd = client;
    c->ssl.reset(SSL_new(ctx));
    SSL_set_fd(c->ssl.get(), client);
    // Starts the handshake at once; a connection that already failed is removed in the next turn.
    advance(*c);
    open.push_back(std::move(c));
  }
  for (const auto& c : open) {
    c->ssl.reset();
    ::close(c->fd);
  }
}

// The kernel completes connections into the backlog by itself, so clients connect although nothing
// accepts or answers them.
SilentListener::SilentListener() {
  fd_ = listen_on_loopback(port_);
}

SilentListener::~SilentListener() {
  for (const int fd : accepted_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

// Takes in what has queued up since the last call and returns the total so far. The accepted
// sockets stay open until the destructor, so clients meet silence and not a close.
int SilentListener::connections() {
  while (true) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) break;
    accepted_.push_back(client);
  }
  return static_cast<int>(accepted_.size());
}

std::uint16_t closed_port() {
  // Bound for a moment and released without listening: nothing answers there afterwards.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace velmo::testing
