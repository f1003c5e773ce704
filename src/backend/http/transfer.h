#pragma once
// One exchange with a peer on libcurl: an easy handle driven by a curl_multi of its own, so that
// the calling thread waits at most 100 ms at a time and sees a stop token or deadline promptly.
// Internal to the transfer layer.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "backend/http/curl_shared.h"
#include "backend/http/http.h"
#include "core/runtime.h"

namespace velmo::backend::http::detail {

struct TransferSetup {
  const ClientOptions* options = nullptr;
  std::string method;
  std::string url;
  HeaderList headers;
  std::shared_ptr<const std::string> bytes;  // the body when it is held in memory
  std::optional<BodySource> source;          // the body when it is produced while sending
  std::optional<core::Deadline> deadline;
  std::optional<std::chrono::milliseconds> head_timeout;
  // A redirect's next request: when the head limit the chain's first request started runs out.
  std::optional<core::Clock::time_point> head_until;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::stop_token stop;
  std::shared_ptr<ConnectionPool> pool;
  std::string origin;  // the pool's hint for a handle that already talked to it
  bool only_given_headers = false;
};

// What a failed exchange says about its cause: libcurl's code, the system's error number and
// libcurl's own text.
ErrorKind failure_kind(CURLcode code, long os_errno, std::string_view curl_text);

class Transfer {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Configures the handles and waits for the head of the answer.
  static std::expected<std::unique_ptr<Transfer>, Error> start(TransferSetup setup);
  Transfer(Key, TransferSetup setup);
  ~Transfer();

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::uint16_t status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const;
  std::optional<std::uint64_t> content_length() const { return content_length_; }
  bool reused_connection() const { return reused_connection_; }
  // When the head limit runs out for this exchange, which a redirect's next request keeps.
  std::optional<core::Clock::time_point> head_until() const;
  void set_idle_timeout(std::optional<std::chrono::milliseconds> limit) {
    setup_.idle_timeout = limit;
  }

  std::expected<std::string_view, Error> next_chunk();
  std::expected<Response::End, Error> read_into(const BodySink& sink);

 private:
  std::expected<void, Error> configure();
  // Runs libcurl until `enough` holds, the exchange ends, or it has to fail.
  template <class Enough>
  std::expected<void, Error> drive(Enough enough);
  // A failure once a time limit has passed; otherwise shortens `wait` to the nearest limit.
  std::optional<Error> check_time_limits(std::chrono::milliseconds& wait) const;
  std::expected<void, Error> resume();
  void take_finished();
  Error failure(ErrorKind kind, std::string detail) const;
  Error failure_of(CURLcode code) const;
  void finish_head();

  // Every Content-Length of the head so far and `value` name one length.
  bool same_length_as_before(std::string_view value) const;

  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* self);
  // The held body, for requests libcurl must not rewind.
  static std::size_t on_read_held(char* data, std::size_t size, std::size_t count, void* self);

  TransferSetup setup_;
  Trust trust_;

  // Destroyed in reverse order: the stop callback before the multi it wakes, the easy handle
  // (removed from the multi in ~Transfer) before the lists and buffers it points into.
  Slist request_headers_;
  Slist connect_to_;
  MultiHandle multi_;
  EasyHandle easy_;
  std::optional<std::stop_callback<std::function<void()>>> wake_on_stop_;
  bool attached_ = false;

  core::Clock::time_point started_at_{};
  core::Clock::time_point last_activity_{};  // the last byte, or when the reader last asked
  // A streamed body: the bytes handed to libcurl so far, and when the last of them went.
  std::uint64_t source_sent_ = 0;
  std::optional<core::Clock::time_point> source_done_at_;
  std::size_t held_sent_ = 0;  // of the held body, read out once

  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  std::string source_error_;
  std::string framing_error_;  // the head refused by on_header
  int socket_errno_ = 0;       // why the last socket could not be opened

  std::uint16_t status_ = 0;
  HeaderList headers_;
  bool status_line_next_ = true;  // the next header line starts a head
  bool head_done_ = false;
  std::size_t head_bytes_ = 0;
  std::size_t trailer_bytes_ = 0;
  bool body_skipped_ = false;  // a HEAD sent with a body: the answer ends with its head
  std::optional<std::uint64_t> content_length_;
  bool reused_connection_ = false;

  bool finished_ = false;  // libcurl reported the exchange done
  CURLcode result_ = CURLE_OK;
  std::optional<Error> failed_;

  bool reading_ = false;  // the owner asked for body bytes
  bool paused_ = false;   // libcurl holds back body bytes until resumed
  std::string pending_;
  std::string delivered_;
  const BodySink* sink_ = nullptr;
  bool sink_stopped_ = false;
};

}  // namespace velmo::backend::http::detail
