/*
 * Carries a request of a registered scheme from WebKit to a handler on another thread, and the
 * answer back. on_request copies the request, keeps the WebKit object in pending_ under a serial
 * number, and gives the handler a responder that knows only that number. finish and abandon post
 * to the main thread, where the entry leaves pending_ as the request is completed; a serial no
 * longer there is ignored. A request is thus completed at most once, and one whose responder is
 * destroyed unanswered ends with an error.
 */
#include "host/gtk/scheme_router.h"

#include <gio/gio.h>

#include <vector>

#include "core/runtime.h"
#include "core/text.h"
#include "host/gtk/main_thread.h"

namespace velmo::host::gtk {

namespace {

// Answers one request once: the first respond counts, later ones are ignored, and destruction
// without one abandons the request. answered_ is a plain bool, so calls on one responder must not
// overlap.
class SchemeAnswer final : public SchemeResponder {
 public:
  SchemeAnswer(std::shared_ptr<SchemeRouter> router, std::uint64_t serial)
      : router_(std::move(router)), serial_(serial) {}
  ~SchemeAnswer() override {
    if (!answered_) router_->abandon(serial_);
  }
  void respond(SchemeResponse response) override {
    if (answered_) return;
    answered_ = true;
    router_->finish(serial_, std::move(response));
  }

 private:
  // Shared, so the router outlives every responder still held by a handler.
  std::shared_ptr<SchemeRouter> router_;
  const std::uint64_t serial_;
  bool answered_ = false;
};

// Appends, so a header that occurs twice is kept twice, in order.
void add_header(const char* name, const char* value, gpointer headers) {
  static_cast<Headers*>(headers)->emplace_back(name, value);
}

std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* request) {
  std::vector<std::uint8_t> body;
  auto stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  std::uint8_t chunk[65536];
  // read_all comes back short only at the end of the stream. A body of 70000 bytes takes two
  // rounds, 65536 and 4464; one of exactly 65536 takes a second round that reads 0.
  for (;;) {
    gsize read = 0;
    if (!g_input_stream_read_all(stream.get(), chunk, sizeof chunk, &read, nullptr, nullptr)) break;
    body.insert(body.end(), chunk, chunk + read);
    if (read < sizeof chunk) break;
  }
  return body;
}

// Called by GLib when the last reference to the bytes goes; the vector is deleted as `owned`
// leaves scope.
void free_body(gpointer body) {
  std::unique_ptr<std::vector<std::uint8_t>> owned(static_cast<std::vector<std::uint8_t>*>(body));
}

}  // namespace

SchemeHandler serve_with(std::function<SchemeResponse(const SchemeRequest&)> server) {
  // The one `server` serves all requests of its scheme on pool threads, so it must bear calls that
  // overlap.
  return [server = std::move(server)](SchemeRequest request,
                                      std::unique_ptr<SchemeResponder> responder) {
    responder->respond(server(request));
  };
}

void SchemeRouter::add(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler,
                       core::Runtime& runtime) {
  // WebKit keeps the address of this Route and the Route keeps plain pointers, so the router and
  // `runtime` must both outlive the use of the scheme.
  routes_.push_back(Route{this, std::move(handler), &runtime});
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, &routes_.back(),
                                         nullptr);
}

void SchemeRouter::on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* route = static_cast<Route*>(data);
  SchemeRouter* router = route->router;
  SchemeRequest copy;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  copy.method = method ? method : "GET";
  copy.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(headers, add_header, &copy.headers);
  }
  copy.body = read_body(request);

  const std::uint64_t serial = router->next_serial_++;
  // Stored, with a reference of its own, before the job starts, so an answer always finds its
  // entry.
  router->pending_[serial] = GObjectPtr<WebKitURISchemeRequest>::retain(request);
  // shared_from_this throws unless a shared_ptr owns the router.
  auto responder = std::make_unique<SchemeAnswer>(router->shared_from_this(), serial);
  // The responder can only be moved; behind a shared_ptr the closure stays copyable. If the job is
  // dropped without running, the responder goes with it and its destructor ends the request with
  // an error.
  auto job = std::make_shared<std::pair<SchemeRequest, std::unique_ptr<SchemeResponder>>>(
      std::move(copy), std::move(responder));
  route->runtime->spawn_blocking([handler = &route->handler, job] {
    (*handler)(std::move(job->first), std::move(job->second));
  });
}

void SchemeRouter::finish(std::uint64_t serial, SchemeResponse response) {
  // Keeps the router alive until the posted call has run.
  auto self = shared_from_this();
  post_to_main([self, serial, response = std::move(response)]() mutable {
    self->finish_on_main(serial, std::move(response));
  });
}

void SchemeRouter::finish_on_main(std::uint64_t serial, SchemeResponse response) {
  auto it = pending_.find(serial);
  if (it == pending_.end()) return;
  auto request = std::move(it->second);
  pending_.erase(it);

  auto body = std::make_unique<std::vector<std::uint8_t>>(std::move(response.body));
  const gsize size = body->size();
  void* data = body->data();
  // Size and data were read first because release gives the vector up to the bytes. The vector
  // itself does not move, so `data` stays valid until free_body.
  GBytes* bytes = g_bytes_new_with_free_func(data, size, free_body, body.release());
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  // The stream holds its own reference, so the body lasts as long as the stream.
  g_bytes_unref(bytes);
  auto answer = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(answer.get(), response.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    // The type is both the resource's MIME type and a header the page can read (WebAssembly
    // streaming checks the header).
    if (core::ascii_lowercase(name) == "content-type") {
      webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // Takes ownership of `headers`, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request.get(), answer.get());
}

void SchemeRouter::abandon(std::uint64_t serial) {
  auto self = shared_from_this();
  post_to_main([self, serial] {
    auto it = self->pending_.find(serial);
    if (it == self->pending_.end()) return;
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the scheme gave no answer");
    webkit_uri_scheme_request_finish_error(it->second.get(), error);
    g_error_free(error);
    self->pending_.erase(it);
  });
}

}  // namespace velmo::host::gtk
