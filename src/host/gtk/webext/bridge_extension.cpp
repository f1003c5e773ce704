// The page extension, loaded into every web process of the program. It gives the main frame of
// the embedded front end one native object (taken and deleted by the bridge script before any
// page script runs) and carries its calls to the view as user messages: raw bodies and raw answers
// in sealed memfds, channel messages and events back as user messages of their own.

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/gtk/glib_ptr.h"
#include "host/gtk/webext/bridge_protocol.h"
#include "host/gtk/webext/sealed_memfd.h"

namespace velmo::host::bridge {
namespace {

using gtk::GCharPtr;
using gtk::GObjectPtr;

// What is known of one page's main frame. The entry outlives single documents, while on_push
// belongs to the current one and is dropped when the next starts.
struct PageState {
  // Each call notes this number, and on_reply compares it to recognise answers meant for an
  // earlier document.
  std::uint64_t generation = 0;  // counts the main frame's documents
  GObjectPtr<JSCValue> on_push;  // the bridge's handler for channel messages and events
};

// State of the whole web process, set by the initialisation function before it connects any
// signal. Pages are found by WebKit's page id.
struct Extension {
  WebKitWebExtension* extension = nullptr;
  std::string origin_prefix;  // "<origin>/"
  std::map<std::uint64_t, PageState> pages;
};

Extension& extension() {
  static Extension state;
  return state;
}

// Sole owner of the descriptors of one message. Copying is deleted because a second owner would
// close the same numbers again, which may by then belong to other files.
class Fds {
 public:
  // Takes every descriptor of the list, so each is closed on every path.
  explicit Fds(GUnixFDList* list) {
    if (!list) return;
    gint count = 0;
    // Stealing empties the list, so its own end closes nothing. The array is ours to free once the
    // numbers are copied.
    gint* fds = g_unix_fd_list_steal_fds(list, &count);
    fds_.assign(fds, fds + count);
    g_free(fds);
  }
  Fds(const Fds&) = delete;
  Fds& operator=(const Fds&) = delete;
  ~Fds() {
    for (int fd : fds_) ::close(fd);
  }
  // The index comes out of a message, so one outside the list gives -1 instead of a read past the
  // end.
  int at(gint32 index) const {
    return index >= 0 && static_cast<std::size_t>(index) < fds_.size() ? fds_[index] : -1;
  }
  std::size_t size() const { return fds_.size(); }

  // The last close of a large memfd hands its pages back to the kernel, which takes a while;
  // the page need not wait for that.
  void close_aside() {
    if (fds_.empty()) return;
    try {
      // The thread gets its own copy of the numbers, because it may outlive this object.
      std::thread([fds = fds_] {
        for (int fd : fds) ::close(fd);
      }).detach();
      // Cleared only once the thread has started. Clearing earlier would leak the descriptors if
      // the start fails; not clearing would close them twice.
      fds_.clear();
    } catch (const std::system_error&) {
      // No thread: the destructor closes them here.
    }
  }

 private:
  std::vector<int> fds_;
};

// From this size on the answer's memfd is closed off the page's thread.
constexpr guint64 kLargeAnswer = guint64{16} << 20;

// Travels as the user data of the asynchronous send: native_invoke gives up ownership and on_reply
// takes it back. It names the page by id, which can be looked up again later, and holds a
// reference to the callback until the answer comes.
struct PendingCall {
  std::uint64_t page_id = 0;
  std::uint64_t generation = 0;
  GObjectPtr<JSCValue> callback;
};

GObjectPtr<JSCValue> js_string(JSCContext* context, const char* text) {
  return GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context, text));
}

// The context is borrowed from the function, so the caller must keep the function alive during the
// call.
void call_js(JSCValue* function, std::vector<GObjectPtr<JSCValue>> args) {
  JSCContext* context = jsc_value_get_context(function);
  GPtrArray* array = g_ptr_array_new();
  // The array holds borrowed pointers; the references stay with args, which lives until the call
  // is over. Freeing the array therefore releases no value.
  for (auto& arg : args) g_ptr_array_add(array, arg.get());
  auto result = GObjectPtr<JSCValue>::adopt(
      jsc_value_function_callv(function, array->len, reinterpret_cast<JSCValue**>(array->pdata)));
  g_ptr_array_free(array, TRUE);
  // The exception is cleared after it is logged. Left on the context, it could be taken for the
  // failure of a later call.
  if (JSCException* exception = jsc_context_get_exception(context)) {
    std::fprintf(stderr, "velmo-bridge: handler threw: %s\n", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
  }
}

// callback(error, kind, json, buffer, counts): error is null or a text; counts a JSON text.
void answer_call(const PendingCall& call, const char* error, gint32 kind, const char* json,
                 GObjectPtr<JSCValue> buffer, const std::string& counts) {
  JSCContext* context = jsc_value_get_context(call.callback.get());
  std::vector<GObjectPtr<JSCValue>> args;
  args.push_back(error ? js_string(context, error)
                       : GObjectPtr<JSCValue>::adopt(jsc_value_new_null(context)));
  args.push_back(GObjectPtr<JSCValue>::adopt(jsc_value_new_number(context, kind)));
  args.push_back(js_string(context, json));
  args.push_back(buffer ? std::move(buffer)
                        : GObjectPtr<JSCValue>::adopt(jsc_value_new_null(context)));
  args.push_back(js_string(context, counts.c_str()));
  call_js(call.callback.get(), std::move(args));
}

// One copy from the memfd into memory JSC allocates: a buffer over foreign memory would need the
// Gigacage switched off in every web process.
GObjectPtr<JSCValue> copy_into_buffer(JSCContext* context, int fd, guint64 size,
                                      std::string& error) {
  struct stat info {};
  // Without a descriptor only an empty answer is valid. With one, the file must be as long as
  // announced: 10 bytes announced as 12 are refused before anything is allocated.
  const bool matches =
      fd < 0 ? size == 0 : ::fstat(fd, &info) == 0 && static_cast<guint64>(info.st_size) == size;
  if (!matches) {
    error = "the raw answer does not match its size";
    return {};
  }
  auto array = GObjectPtr<JSCValue>::adopt(
      jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(size)));
  // A null result and a value that is no typed array both count as a failed allocation.
  if (!array || !jsc_value_is_typed_array(array.get())) {
    error = "no memory for the raw answer";
    return {};
  }
  void* data = jsc_value_typed_array_get_data(array.get(), nullptr);
  // An empty answer skips the read, as it may have no descriptor. It still gets a real buffer of
  // length 0, because on_reply takes a null one for a failure.
  if (size > 0 && !read_into_fresh_memory(fd, data, static_cast<std::size_t>(size))) {
    error = "the raw answer could not be read";
    return {};
  }
  // The buffer keeps the memory alive by itself, so the array made around it can go.
  return GObjectPtr<JSCValue>::adopt(jsc_value_typed_array_get_buffer(array.get()));
}

// Writes the pairs as nested JSON lists: channel 3 with 5 and channel 4 with 0 give [[3,5],[4,0]],
// and no pairs give [].
std::string counts_json(GVariant* counts) {
  std::string out = "[";
  GVariantIter iter;
  g_variant_iter_init(&iter, counts);
  guint64 channel = 0;
  guint64 sent = 0;
  while (g_variant_iter_next(&iter, "(tt)", &channel, &sent)) {
    // Anything beyond the opening bracket means that a pair is already there, so a comma is due.
    if (out.size() > 1) out += ",";
    out += "[" + std::to_string(channel) + "," + std::to_string(sent) + "]";
  }
  return out + "]";
}

// Ends a call begun in native_invoke and frees its PendingCall on every path. As long as the
// document is still there, its callback is called once, with either an error or an answer.
void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  gtk::ErrorSlot error;
  auto reply = GObjectPtr<WebKitUserMessage>::adopt(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
  // The descriptors are taken before the first early return, so an answer that nobody waits for
  // has them closed as well.
  Fds fds(reply ? webkit_user_message_get_fd_list(reply.get()) : nullptr);

  // An answer for a document that is gone has nobody to go to.
  auto page = extension().pages.find(call->page_id);
  // The page id alone would not do, since it stays the same across documents: a call from
  // generation 3 is dropped when the page has reached 4.
  if (page == extension().pages.end() || page->second.generation != call->generation) return;

  if (!reply) {
    // The UI dropped the message unanswered; the bridge turns this into its fixed text.
    answer_call(*call, "unhandled", -1, "", {}, "[]");
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  // g_variant_get requires a value that fits its format string, so the type is checked first.
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kReplyType))) {
    answer_call(*call, "malformed reply", -1, "", {}, "[]");
    return;
  }
  gint32 kind = 0;
  const char* json = nullptr;
  gint32 fd_index = -1;
  guint64 size = 0;
  GVariant* counts = nullptr;
  // `&s` lends the text, so json is valid as long as reply lives. `@a(tt)` hands over a reference,
  // which counts_owner drops. `h` gives an index into the descriptor list, not a descriptor.
  g_variant_get(params, "(i&sht@a(tt))", &kind, &json, &fd_index, &size, &counts);
  gtk::GVariantPtr counts_owner(counts);

  JSCContext* context = jsc_value_get_context(call->callback.get());
  GObjectPtr<JSCValue> buffer;
  if (kind == static_cast<gint32>(AnswerKind::bytes)) {
    std::string failure;
    // An index outside the list becomes -1, which copy_into_buffer accepts for an empty answer and
    // otherwise reports as a mismatch.
    buffer = copy_into_buffer(context, fd_index < 0 ? -1 : fds.at(fd_index), size, failure);
    // The bytes are copied by now, so the descriptors are no longer needed. From 16777216 bytes
    // (16 << 20) on, closing them is left to another thread.
    if (size >= kLargeAnswer) fds.close_aside();
    if (!buffer) {
      answer_call(*call, failure.c_str(), -1, "", {}, "[]");
      return;
    }
  }
  answer_call(*call, nullptr, kind, json, std::move(buffer), counts_json(counts));
}

// A conversion that yields null becomes an empty string, so the callers can pass the text on
// without a check.
std::string to_text(JSCValue* value) {
  GCharPtr text(jsc_value_to_string(value));
  return text ? std::string(text.get()) : std::string();
}

// invoke(callId, name, json, headers, body, callback); headers is a flat [name, value, ...] list,
// body null or an ArrayBuffer / typed array.
void native_invoke(GPtrArray* args, gpointer page_data) {
  JSCContext* context = jsc_context_get_current();
  // The page id is packed into the data pointer itself by add_function, so there is nothing to
  // allocate or free for it.
  const auto page_id = static_cast<std::uint64_t>(GPOINTER_TO_SIZE(page_data));
  WebKitWebPage* page = webkit_web_extension_get_page(extension().extension, page_id);
  auto arg = [args](guint i) { return static_cast<JSCValue*>(args->pdata[i]); };
  // The count is tested before arg(5) is read, as a shorter call has no such element. The page can
  // be null if it is gone by the time its script calls.
  if (!page || args->len < 6 || !jsc_value_is_function(arg(5))) {
    jsc_context_throw(context, "invoke(callId, name, json, headers, body, callback)");
    return;
  }
  const auto call_id = static_cast<guint64>(jsc_value_to_double(arg(0)));
  const std::string name = to_text(arg(1));
  const std::string json = to_text(arg(2));

  GVariantBuilder headers;
  g_variant_builder_init(&headers, G_VARIANT_TYPE("a{ss}"));
  if (jsc_value_is_array(arg(3))) {
    auto length = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(arg(3), "length"));
    const auto count = static_cast<guint>(jsc_value_to_int32(length.get()));
    // Reads pairs, and i + 1 must be in range too: of five elements the pairs at 0 and 2 are sent,
    // and the lone name at 4 is ignored.
    for (guint i = 0; i + 1 < count; i += 2) {
      auto key = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property_at_index(arg(3), i));
      auto value =
          GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property_at_index(arg(3), i + 1));
      g_variant_builder_add(&headers, "{ss}", to_text(key.get()).c_str(),
                            to_text(value.get()).c_str());
    }
  }

  JSCValue* body = arg(4);
  const void* data = nullptr;
  gsize size = 0;
  // Kept apart from size because an empty body is still a body: a buffer of length 0 gets a
  // descriptor, while null is sent with index -1.
  bool raw = false;
  if (jsc_value_is_typed_array(body)) {
    data = jsc_value_typed_array_get_data(body, nullptr);  // the view's first byte
    // get_size counts bytes, not elements: a Uint16Array of 4 elements gives 8.
    size = jsc_value_typed_array_get_size(body);
    raw = true;
  } else if (jsc_value_is_array_buffer(body)) {
    data = jsc_value_array_buffer_get_data(body, &size);
    raw = true;
  }
  GObjectPtr<GUnixFDList> fds;
  gint32 fd_index = -1;
  if (raw) {
    // The bytes are written out before invoke returns, so the script may change its buffer right
    // after. A negative result is an errno with its sign turned. The headers builder must then be
    // cleared by hand, as no g_variant_new takes it over.
    const int fd = write_sealed_memfd(data, size, "velmo-body");
    if (fd < 0) {
      g_variant_builder_clear(&headers);
      jsc_context_throw(context, std::strerror(-fd));
      return;
    }
    // The list takes ownership of the descriptor, so it is not closed here.
    fds = GObjectPtr<GUnixFDList>::adopt(g_unix_fd_list_new_from_array(&fd, 1));
    fd_index = 0;
  }

  // g_variant_new uses up the headers builder. fd_index goes out as a handle, that is a position
  // in the list sent along, so a single descriptor has index 0.
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      kInvoke,
      g_variant_new("(tssa{ss}ht)", call_id, name.c_str(), json.c_str(), &headers, fd_index,
                    static_cast<guint64>(size)),
      fds.get());
  auto call = std::make_unique<PendingCall>();
  call->page_id = page_id;
  // The generation at the time of the call; the page may have moved on to another document when
  // the answer comes.
  call->generation = extension().pages[page_id].generation;
  call->callback = GObjectPtr<JSCValue>::retain(arg(5));
  // release() passes ownership to on_reply, which is called for a failed send as well and frees
  // the call there.
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call.release());
}

// Unlike invoke, a call without a function is ignored and throws nothing. A later call replaces
// the handler set before.
void native_on_push(GPtrArray* args, gpointer page_data) {
  const auto page_id = static_cast<std::uint64_t>(GPOINTER_TO_SIZE(page_data));
  if (args->len < 1 || !jsc_value_is_function(static_cast<JSCValue*>(args->pdata[0]))) return;
  extension().pages[page_id].on_push =
      GObjectPtr<JSCValue>::retain(static_cast<JSCValue*>(args->pdata[0]));
}

// The function is variadic, so the callback gets its arguments as an array of any length and has
// to check them itself.
void add_function(JSCContext* context, JSCValue* object, const char* name, GCallback callback,
                  std::uint64_t page_id) {
  auto function = GObjectPtr<JSCValue>::adopt(jsc_value_new_function_variadic(
      context, name, callback, GSIZE_TO_POINTER(page_id), nullptr, G_TYPE_NONE));
  jsc_value_object_set_property(object, name, function.get());
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;  // iframes never get the object
  const std::uint64_t page_id = webkit_web_page_get_id(page);
  PageState& state = extension().pages[page_id];
  // Counted up before the origin is checked, so a document from elsewhere also cuts off the
  // answers and the push handler of the one before it.
  state.generation += 1;
  state.on_push = {};
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || !g_str_has_prefix(uri, extension().origin_prefix.c_str())) return;

  auto context =
      GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
  auto native = GObjectPtr<JSCValue>::adopt(jsc_value_new_object(context.get(), nullptr, nullptr));
  add_function(context.get(), native.get(), "invoke", G_CALLBACK(native_invoke), page_id);
  add_function(context.get(), native.get(), "onPush", G_CALLBACK(native_on_push), page_id);
  jsc_context_set_value(context.get(), kNativeObject, native.get());
}

// Passes channel messages and events to the page's handler. TRUE claims a message even if it is
// then dropped; FALSE leaves a message of another name to others.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  const bool channel = g_strcmp0(name, kChannel) == 0;
  const bool event = g_strcmp0(name, kEvent) == 0;
  if (!channel && !event) return FALSE;
  auto found = extension().pages.find(webkit_web_page_get_id(page));
  GVariant* params = webkit_user_message_get_parameters(message);
  // There is no handler until the document has called onPush. What arrives before that is dropped,
  // not queued.
  if (found == extension().pages.end() || !found->second.on_push || !params) return TRUE;
  JSCValue* handler = found->second.on_push.get();
  JSCContext* context = jsc_value_get_context(handler);
  auto number = [context](guint64 n) {
    // JavaScript numbers are doubles, so ids and sequence numbers arrive exactly up to 2^53.
    return GObjectPtr<JSCValue>::adopt(jsc_value_new_number(context, static_cast<double>(n)));
  };
  std::vector<GObjectPtr<JSCValue>> args;
  // The name and the type must both fit: a channel message with other contents ends in the last
  // branch and is dropped.
  if (channel && g_variant_is_of_type(params, G_VARIANT_TYPE(kChannelType))) {
    guint64 call_id = 0;
    guint64 channel_id = 0;
    guint64 seq = 0;
    const char* json = nullptr;
    g_variant_get(params, "(ttt&s)", &call_id, &channel_id, &seq, &json);
    args.push_back(js_string(context, kChannel));
    args.push_back(number(call_id));
    args.push_back(number(channel_id));
    args.push_back(number(seq));
    args.push_back(js_string(context, json));
  } else if (event && g_variant_is_of_type(params, G_VARIANT_TYPE(kEventType))) {
    const char* event_name = nullptr;
    const char* json = nullptr;
    g_variant_get(params, "(&s&s)", &event_name, &json);
    args.push_back(js_string(context, kEvent));
    args.push_back(js_string(context, event_name));
    args.push_back(js_string(context, json));
  } else {
    return TRUE;
  }
  GObjectPtr<JSCValue> keep =
      GObjectPtr<JSCValue>::retain(handler);  // the handler may replace itself
  call_js(keep.get(), std::move(args));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace
}  // namespace velmo::host::bridge

// Entry point that WebKit looks up by this exact name, hence the C linkage. The signals are
// connected after all checks, so with missing data or another protocol version the pages run
// without a bridge.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* web_extension, const GVariant* user_data) {
  using namespace velmo::host::bridge;
  auto* data = const_cast<GVariant*>(user_data);
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE(kInitType))) {
    std::fprintf(stderr, "velmo-bridge: no initialisation data; the page gets no bridge\n");
    return;
  }
  const char* origin = nullptr;
  guint32 version = 0;
  // `&s` borrows the text from the data, which is why it is copied into origin_prefix below.
  g_variant_get(data, "(&su)", &origin, &version);
  if (version != kProtocolVersion) {
    std::fprintf(stderr, "velmo-bridge: protocol %u, expected %u; the page gets no bridge\n",
                 version, kProtocolVersion);
    return;
  }
  extension().extension = web_extension;
  // The slash ends the host name. Without it, a longer name that starts with the same characters
  // would pass the prefix test.
  extension().origin_prefix = std::string(origin) + "/";
  g_signal_connect(web_extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  // The default world is the one the page's own scripts run in, so that is where the native object
  // appears.
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
