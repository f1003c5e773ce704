#pragma once
// Custom URI schemes of the web context. Each request is copied on the main thread, its handler
// runs on the blocking pool, and the WebKit request is finished back on the main thread, so no
// other thread ever holds a GObject.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "host/gtk/glib_ptr.h"
#include "host/scheme.h"

namespace velmo::core {
class Runtime;
}

namespace velmo::host::gtk {

class SchemeRouter final : public std::enable_shared_from_this<SchemeRouter> {
 public:
  // Main thread, before the first page loads. The handler runs on `runtime`'s blocking pool.
  void add(WebKitWebContext* context, const std::string& scheme, SchemeHandler handler,
           core::Runtime& runtime);

  // Any thread.
  void finish(std::uint64_t serial, SchemeResponse response);
  void abandon(std::uint64_t serial);

 private:
  struct Route {
    SchemeRouter* router;
    SchemeHandler handler;
    core::Runtime* runtime;
  };
  static void on_request(WebKitURISchemeRequest* request, gpointer route);
  void finish_on_main(std::uint64_t serial, SchemeResponse response);

  std::list<Route> routes_;  // stable addresses for WebKit's user data
  // Main thread only.
  std::map<std::uint64_t, GObjectPtr<WebKitURISchemeRequest>> pending_;
  std::uint64_t next_serial_ = 1;
};

// A scheme served by a pure function of the request.
SchemeHandler serve_with(std::function<SchemeResponse(const SchemeRequest&)> server);

}  // namespace velmo::host::gtk
