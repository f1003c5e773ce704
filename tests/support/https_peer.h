#pragma once
// Loopback peers for network tests: an HTTPS server with scripted answers on 127.0.0.1 and an
// ephemeral port, whose certificate comes from a CA made once per test process, plus a listener
// that never speaks and a port where nothing listens. Everything stops with its owner.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace velmo::testing {

// The bytes a generated body repeats: byte i of a body sent with its length is
// generated_pattern()[i % its size].
const std::array<char, 65536>& generated_pattern();

// The PEM of the CA that signs every peer's certificate in this process.
const std::string& test_ca_pem();
// The same CA written to a file (for tools such as curl); removed at exit.
const std::string& test_ca_file();

struct PeerReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Without it the body is sent with its own length.
  std::optional<std::uint64_t> announced_length{};
  bool chunked = false;               // sent without a length
  std::uint64_t generated_bytes = 0;  // a body of this many pattern bytes made while sending,
                                      // chunked or with its length
  std::chrono::milliseconds delay_head{0};
  // A stall holds one of the peer's few server threads until the peer stops.
  bool stall_head = false;  // never answers
  bool stall_body = false;  // after `body`, sends nothing more
  bool hold_rest = false;   // after `body`, sends the rest only once release_held() is called
  // Never answers; when the client hangs up (or the peer stops) the hang-up is counted.
  bool hold_until_hangup = false;
  // Sent chunked after `body`, one write each with a short pause between, so that the reader
  // tends to receive them as separate pieces.
  std::vector<std::string> pieces{};
};

struct SeenPart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string content;
};

struct SeenRequest {
  std::string method;
  std::string path;    // decoded, as routes are looked up
  std::string target;  // the request target exactly as it came
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case, sorted
  std::string body;
  std::vector<SeenPart> parts{};  // of a multipart/form-data body, which leaves `body` empty

  std::optional<std::string> header(std::string_view lower_name) const;
};

class HttpsPeer {
 public:
  struct Options {
    std::vector<std::string> dns_names{};  // besides 127.0.0.1 and localhost
    bool tls = true;
  };

  HttpsPeer();
  explicit HttpsPeer(Options options);
  ~HttpsPeer();

  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;  // "https://127.0.0.1:<port>"
  std::string url(std::string_view path) const;

  // Any method on `path` gets this answer; unknown paths get 404.
  void reply(const std::string& path, PeerReply reply);
  void redirect(const std::string& path, const std::string& location, int status = 302);
  // Answers 200 with a JSON object of the request headers it saw.
  void echo_headers(const std::string& path);

  int hits(std::string_view path) const;
  bool wait_for_hits(std::string_view path, int count, std::chrono::milliseconds timeout) const;
  std::vector<SeenRequest> requests() const;
  // Requests on `path` held by `hold_until_hangup` whose client hung up.
  int hangups(std::string_view path) const;
  bool wait_for_hangups(std::string_view path, int count, std::chrono::milliseconds timeout) const;
  std::optional<SeenRequest> last_request(std::string_view path) const;
  // Lets every answer held by `hold_rest` go on, now and later.
  void release_held();

 private:
  struct Route {
    PeerReply reply;
    bool echo = false;
  };
  void wait_until_stopped(std::optional<std::chrono::milliseconds> at_most = std::nullopt);
  void hold_until_hangup(int fd, const std::string& path);

  std::unique_ptr<httplib::Server> server_;
  std::uint16_t port_ = 0;
  std::string scheme_;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::string, Route, std::less<>> routes_;
  std::vector<SeenRequest> seen_;
  std::map<std::string, int, std::less<>> hangups_;
};

// An HTTPS peer that answers every request with the same bytes, exactly as given, once it has
// read the request (its head and the body its Content-Length announces): for answers the HTTP
// server above would tidy up (no Content-Type, for example). A few threads serve any number of
// connections at once, so hundreds of clients can stall on it without a thread each, and
// handshakes that arrive together are made side by side rather than queued behind one another.
class RawHttpsPeer {
 public:
  enum class Then : std::uint8_t {
    close,       // hang up after the answer
    hold,        // send nothing more and keep the connection open until the client or the peer ends
    keep_alive,  // read the connection's next request and answer it the same way
  };

  explicit RawHttpsPeer(std::string answer, Then then = Then::close);
  // After the answer, `repeated` again every `every` until the client or the peer ends: a head
  // that trickles in, or interim answers that never stop.
  RawHttpsPeer(std::string answer, std::string repeated, std::chrono::milliseconds every);
  ~RawHttpsPeer();
  RawHttpsPeer(const RawHttpsPeer&) = delete;
  RawHttpsPeer& operator=(const RawHttpsPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;  // "https://127.0.0.1:<port>"
  std::string url(std::string_view path) const;
  int connections() const { return connections_.load(); }
  // Every request read so far, head and body, as the bytes came.
  std::vector<std::string> requests() const;
  // The request that arrives as number `ordinal` (from 0, over all connections) is read whole and
  // its connection closed with no answer.
  void hang_up_at(std::size_t ordinal);

 private:
  struct Connection;
  RawHttpsPeer(std::string answer, Then then, std::string repeated,
               std::chrono::milliseconds every);
  void serve();
  void advance(Connection& c);

  std::string answer_;
  Then then_;
  std::string repeated_;
  std::chrono::milliseconds every_{0};
  std::shared_ptr<void> context_;  // SSL_CTX
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::size_t> hang_ups_;
  std::vector<std::thread> threads_;
};

// A TCP port that accepts connections and never answers: TLS handshakes against it stall.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }
  // The connections that arrived so far; each stays open, unanswered, until the listener ends.
  int connections();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// A loopback port on which nothing listens.
std::uint16_t closed_port();

}  // namespace velmo::testing
