/*
 * Puts one WebKit view into a GTK top-level window and turns their signals into events for the
 * shell. Requests on the widgets run through run_on_main and report an error once on_destroy has
 * nulled the widget pointers. A navigation is checked when it is asked for, and the main frame's
 * document again at its response and its commit; a document from elsewhere gives way to page_uri_.
 * When the web process ends, restarts_ decides between an immediate reload and a message with a
 * timer. GtkWindows maps labels to windows under a mutex, and progress updates go out over the
 * session bus.
 */
#include "host/gtk/web_window.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/gtk/main_thread.h"
#include "host/gtk/resize_edges.h"
#include "host/gtk/title_drag.h"
#include "host/gtk/web_view_refusals.h"
#include "host/scheme.h"

namespace velmo::host::gtk {

namespace {

// GDK takes each channel as a double from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2. The divisor
// must stay a floating one, since integer division would turn every value below 255 into 0.
GdkRGBA to_gdk(Rgba c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

// Gives the window its icon from raw RGBA bytes. An icon without area, or whose byte count does
// not fit its size, is skipped and the window keeps the icon it had.
void set_icon(GtkWindow* window, const Icon& icon) {
  // The pixbuf reads rows of width * 4 bytes straight from the buffer, so a shorter one would be
  // read past its end. A 32 by 32 icon must bring exactly 4096 bytes.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != icon.width * icon.height * 4) {
    return;
  }
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the caller's icon living on.
  // The pixbuf takes its own reference to the copy, which is why this one can be dropped right
  // after.
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  g_bytes_unref(pixels);
  gtk_window_set_icon(window, pixbuf.get());
}

// Subframes may also show about:blank, about:srcdoc and the page's own blobs; nothing of another
// origin ever shares the page. A navigation does not say which frame it is for, so the main
// frame is held to the page's origin later: at its document's response, or for an about:
// document, which WebKit shows without one, once it is shown.
bool navigation_allowed(const char* uri, const std::string& prefix) {
  if (!uri) return false;
  // The prefix ends in a slash, so a longer host name that merely begins with the same text does
  // not match.
  if (g_str_has_prefix(uri, prefix.c_str())) return true;
  // A blob address carries its creator's origin after the five characters of `blob:`, so the same
  // prefix test applies from there on.
  if (g_str_has_prefix(uri, "blob:") && g_str_has_prefix(uri + 5, prefix.c_str())) return true;
  // These two are compared whole: `about:blank#x` or any other about: address is refused.
  return std::strcmp(uri, "about:blank") == 0 || std::strcmp(uri, "about:srcdoc") == 0;
}

// Ignoring the decision leaves the current document in place. The caller must return TRUE
// afterwards, so that WebKit does not decide a second time.
void refuse_navigation(WebKitPolicyDecision* decision, const char* uri) {
  std::fprintf(stderr, "velmo: refused a navigation away from the app to %s\n",
               uri ? uri : "(none)");
  webkit_policy_decision_ignore(decision);
}

}  // namespace

// Leading slashes are dropped before one is put back, so `index.html` and `//index.html` give the
// same address. An empty path gives the origin with its slash.
std::string front_end_uri(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(path);
}

// Builds the widget tree, connects the handlers with `this` as their data, and sets the colours
// last, because those two calls report an error while window_ and view_ are null. The children are
// shown here but not the top-level itself, so show() later brings up the whole content at once.
WebWindow::WebWindow(const WindowSpec& spec, WebKitWebContext* context,
                     WebKitUserContentManager* content, const Icon& icon,
                     std::function<void(const WindowEvent&)> on_event)
    : label_(spec.label),
      allowed_prefix_(std::string(kAppOrigin) + "/"),
      on_event_(std::move(on_event)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(spec.width), static_cast<int>(spec.height));
  // One bound is enough to set the hint, and the other is passed as it is: a minimum of 400 by 0
  // limits the width alone.
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(spec.min_width);
    geometry.min_height = static_cast<int>(spec.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_resizable(window, spec.resizable);
  // Without decorations the window manager draws no frame to grab, so a resizable window brings
  // its own edges. A window of fixed size needs none.
  if (spec.resizable && !spec.decorations) add_resize_edges(window);
  set_icon(window, icon);

  // The context and the content manager can be given to a view at its construction only, hence
  // g_object_new with properties instead of a setter later.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  // Keeps scripts from opening windows without a user's gesture. Requests that do follow a gesture
  // reach on_decide_policy, which ignores them.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The one page never navigates back: no earlier document is kept alive for it.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  refuse_page_extras(view_);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // Above the view, hidden until the page stops working.
  message_ = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(message_), GTK_MESSAGE_ERROR);
  GtkWidget* text =
      gtk_label_new("The page stopped working. It is loaded again in a while, or now with Reload.");
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(message_))), text);
  // The label is shown but the bar around it is not; stop_reloads then has to show the bar alone
  // for the text to appear.
  gtk_widget_show(text);
  // The underscore makes R the button's mnemonic. The button is kept so that stop_reloads can move
  // the focus to it.
  message_button_ = gtk_info_bar_add_button(GTK_INFO_BAR(message_), "_Reload", GTK_RESPONSE_ACCEPT);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The bar does not expand and takes its own height at most; the view below gets all the space
  // that is left, and the whole of it while the bar is hidden.
  gtk_box_pack_start(GTK_BOX(column), message_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), column);
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_show(column);
  add_title_drag(window, GTK_WIDGET(view_));

  // delete-event asks whether the window may go, destroy tells that it is gone. A direct
  // gtk_widget_destroy skips delete-event, which is why request_close and on_close put the
  // question to the shell themselves.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_close), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(message_, "response", G_CALLBACK(on_message_response), this);

  (void)set_background_color(spec.background);
  (void)set_webview_background_color(spec.background);
  // The host shows a visible window once its kept state is restored.
}

// The widgets belong to GTK's list of top-level windows; this handle may die on any thread.
WebWindow::~WebWindow() = default;

// Expects an address under the app's origin, as on_decide_policy refuses other sites. It is stored
// before the load starts, because reload_page and on_load_changed fall back on it while the view
// has no page of the app.
void WebWindow::load(const std::string& uri) {
  page_uri_ = uri;
  if (view_) webkit_web_view_load_uri(view_, uri.c_str());
}

// A web process that ended before the first load started leaves the view without an address.
void WebWindow::reload_page() {
  // view_ is used unchecked here, so the caller must have a live view; reload_after_stop tests it
  // first.
  const char* shown = webkit_web_view_get_uri(view_);
  // A null and an empty address both mean that nothing was loaded yet. Then page_uri_ is used, and
  // if that is empty too there is nothing to reload.
  if (shown && *shown) {
    webkit_web_view_reload(view_);
  } else if (!page_uri_.empty()) {
    webkit_web_view_load_uri(view_, page_uri_.c_str());
  }
}

// Common path of the requests that return no value. window_ is tested inside the call on the main
// thread, because the window may be destroyed between the request and its turn. The lambda
// captures by reference, which holds as long as run_on_main returns after it has run.
std::expected<void, std::string> WebWindow::on_window(
    const std::function<void(GtkWindow*)>& request) {
  return run_on_main([&]() -> std::expected<void, std::string> {
    if (!window_) return std::unexpected(std::string("the window is closed"));
    request(GTK_WINDOW(window_));
    return {};
  });
}

std::expected<void, std::string> WebWindow::show() {
  return on_window([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

std::expected<void, std::string> WebWindow::hide() {
  return on_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

std::expected<void, std::string> WebWindow::unminimize() {
  return on_window([](GtkWindow* w) { gtk_window_deiconify(w); });
}

std::expected<void, std::string> WebWindow::set_focus() {
  // gtk_window_present does more than raise: it also shows a hidden window and can bring a
  // minimised one back.
  return on_window([](GtkWindow* w) { gtk_window_present(w); });
}

// Needs a value back and so makes its own check instead of using on_window. The widget's flag is
// what counts: a minimised window is still visible here.
std::expected<bool, std::string> WebWindow::is_visible() {
  return run_on_main([&]() -> std::expected<bool, std::string> {
    if (!window_) return std::unexpected(std::string("the window is closed"));
    return static_cast<bool>(gtk_widget_get_visible(window_));
  });
}

// Dark if the application asks GTK for the dark variant or if the theme's name contains `dark` in
// any ASCII case. `Adwaita-dark` gives dark by its name; `Adwaita` gives dark only with the
// preference set.
std::expected<Theme, std::string> WebWindow::theme() {
  return run_on_main([&]() -> std::expected<Theme, std::string> {
    if (!window_) return std::unexpected(std::string("the window is closed"));
    GtkSettings* settings = gtk_widget_get_settings(window_);
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme_name, nullptr);
    // g_object_get hands over a copy of the name, which has to be freed here. A null name skips
    // the folding and counts as not dark.
    GCharPtr owned(theme_name);
    GCharPtr folded(theme_name ? g_ascii_strdown(theme_name, -1) : nullptr);
    const bool dark_theme = folded && std::strstr(folded.get(), "dark") != nullptr;
    return prefer_dark || dark_theme ? Theme::dark : Theme::light;
  });
}

std::expected<void, std::string> WebWindow::set_background_color(Rgba color) {
  return on_window([this, color](GtkWindow* w) {
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %.4f); }", color.r,
                  color.g, color.b, color.a / 255.0);
    // One provider is attached at the first call and reused afterwards. Loading new rules into it
    // replaces the old colour, where a provider for each call would pile up on the style context.
    if (!background_) {
      auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w)),
                                     GTK_STYLE_PROVIDER(provider.get()),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      background_ = provider.get();  // the style context keeps it alive
    }
    gtk_css_provider_load_from_data(background_, css, -1, nullptr);
  });
}

// This is the colour WebKit draws behind the page's content, so it shows until the page paints and
// through its transparent parts. The window's own colour is set separately, by CSS.
std::expected<void, std::string> WebWindow::set_webview_background_color(Rgba color) {
  return run_on_main([&]() -> std::expected<void, std::string> {
    if (!view_) return std::unexpected(std::string("the window is closed"));
    const GdkRGBA rgba = to_gdk(color);
    webkit_web_view_set_background_color(view_, &rgba);
    return {};
  });
}

std::expected<void, std::string> WebWindow::minimize() {
  return on_window([](GtkWindow* w) { gtk_window_iconify(w); });
}

std::expected<void, std::string> WebWindow::maximize() {
  return on_window([](GtkWindow* w) { gtk_window_maximize(w); });
}

std::expected<void, std::string> WebWindow::unmaximize() {
  return on_window([](GtkWindow* w) { gtk_window_unmaximize(w); });
}

std::expected<bool, std::string> WebWindow::is_maximized() {
  return run_on_main([&]() -> std::expected<bool, std::string> {
    if (!window_) return std::unexpected(std::string("the window is closed"));
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
  });
}

std::expected<bool, std::string> WebWindow::is_minimized() {
  return run_on_main([&]() -> std::expected<bool, std::string> {
    if (!window_) return std::unexpected(std::string("the window is closed"));
    // The minimised state lives on the GdkWindow, which exists once the widget is realized. A
    // window that was not shown yet has none and answers false.
    GdkWindow* gdk = gtk_widget_get_window(window_);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

// The page's drag region asks at its press; the move itself waits for the pointer to go on.
std::expected<void, std::string> WebWindow::start_dragging() {
  return on_window([](GtkWindow* w) { start_title_drag(w); });
}

std::expected<void, std::string> WebWindow::request_close() {
  return run_on_main([&]() -> std::expected<void, std::string> {
    if (!window_) return std::unexpected(std::string("the window is closed"));
    // window_ is read again after the question, because the shell's handler may have destroyed the
    // window in the meantime.
    if (!close_prevented() && window_) gtk_widget_destroy(window_);
    return {};
  });
}

bool WebWindow::close_prevented() {
  bool prevent = false;
  if (on_event_) {
    WindowEvent event;
    event.label = label_;
    event.kind = WindowEventKind::close_requested;
    // The handler answers by writing through this pointer to a local variable, so it must do so
    // before it returns. Without a handler, or if it writes nothing, the answer stays false and
    // the window closes.
    event.prevent_close = &prevent;
    on_event_(event);
  }
  return prevent;
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // TRUE stops the event and keeps the window; FALSE lets GTK destroy it, which then runs
  // on_destroy.
  return static_cast<WebWindow*>(self)->close_prevented() ? TRUE : FALSE;
}

// window.close() of the page asks the same question as the window manager's close button.
void WebWindow::on_close(WebKitWebView*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (!window->close_prevented() && window->window_) gtk_widget_destroy(window->window_);
}

void WebWindow::set_webview_handler(std::function<void(const WebviewEvent&)> handler) {
  on_webview_event_ = std::move(handler);
}

// The web view handles the drop itself (the page hears of it); the shell learns the paths of
// that drag's own data, and nothing of a drag that only passed over the view.
gboolean WebWindow::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint,
                                 gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->follow_drag(context);
  // The data and the drop come in either order. Paths that arrived while the pointer moved are
  // reported now; otherwise the flag makes on_drag_data_received report them on arrival.
  if (window->drag_paths_.empty()) {
    window->drag_dropped_ = true;  // its data may still be on its way
  } else {
    window->report_drop(std::move(window->drag_paths_));
  }
  // FALSE lets WebKit's own drop handling run after this.
  return FALSE;
}

void WebWindow::on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint,
                                      GtkSelectionData* data, guint, guint, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->follow_drag(context);
  gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
  if (!uris) return;  // another of the drag's forms (text, HTML)
  std::vector<std::filesystem::path> paths;
  for (gchar** uri = uris; *uri; ++uri) {
    if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  // The list may be empty if no address was a local file; report_drop then just ends the drag
  // without an event.
  if (window->drag_dropped_) {
    window->report_drop(std::move(paths));
  } else {
    window->drag_paths_ = std::move(paths);
  }
}

// Data and drops of another drag than the last one start over.
void WebWindow::follow_drag(GdkDragContext* context) {
  if (drag_.get() == context) return;
  // The reference does more than keep the object: while it is held, no later drag can get the same
  // address, and so the comparison above cannot mistake a new drag for this one.
  drag_ = GObjectPtr<GdkDragContext>::retain(context);
  drag_paths_.clear();
  drag_dropped_ = false;
}

// Takes the paths by value, since they may come from drag_paths_, which is cleared here. The
// drag's state is reset before the handlers run, so they find no half-finished drop if they lead
// back into this class.
void WebWindow::report_drop(std::vector<std::filesystem::path> paths) {
  drag_ = {};
  drag_paths_.clear();
  drag_dropped_ = false;
  if (paths.empty()) return;
  if (on_event_) {
    WindowEvent event;
    event.label = label_;
    event.kind = WindowEventKind::file_drop;
    // Copied here because the web view's event below needs the same list; that last use may move
    // it.
    event.paths = paths;
    on_event_(event);
  }
  if (on_webview_event_) {
    WebviewEvent event;
    event.label = label_;
    event.kind = WebviewEventKind::drop;
    event.paths = std::move(paths);
    on_webview_event_(event);
  }
}

// From here on the requests find window_ null and answer that the window is closed. GTK frees the
// widgets, so the pointers are cleared without an unref.
void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->window_ = nullptr;
  window->view_ = nullptr;
  window->background_ = nullptr;
  window->message_ = nullptr;
  window->message_button_ = nullptr;
  // The timer carries this object as its data and would otherwise still fire for a window that no
  // longer exists.
  if (window->pause_timer_) g_source_remove(window->pause_timer_);
  window->pause_timer_ = 0;
}

// TRUE says that the decision was made here; FALSE leaves it to WebKit's default handling. The
// three kinds handled are new windows, responses and navigations.
gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links with target=_blank and window.open() end here. They are dropped without a message and
    // nothing is opened in their place.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The main frame's own document: a blob the page made is no page of the app.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Images, scripts and subframe documents pass through; the origin test below is for the main
    // frame's document.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // navigation_allowed lets `blob:` addresses through for the sake of subframes. In the main
    // frame such an address fails this plain prefix test and is refused.
    if (uri && g_str_has_prefix(uri, window->allowed_prefix_.c_str())) return FALSE;
    refuse_navigation(decision, uri);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // A missing action or request leaves the address null, which navigation_allowed refuses.
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (navigation_allowed(uri, window->allowed_prefix_)) return FALSE;
  refuse_navigation(decision, uri);
  return TRUE;
}

// An about: document in the main frame has no bridge, and the page cannot come back from it.
void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  // At the commit the new document has replaced the old one, and the view's address is the one it
  // was loaded from after any redirects.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && g_str_has_prefix(uri, window->allowed_prefix_.c_str())) {
    // Keeping the latest page means that a later fallback returns to where the user was, not to
    // the first page.
    window->page_uri_ = uri;
    return;
  }
  std::fprintf(stderr, "velmo: refused a navigation away from the app to %s; loading %s again\n",
               uri ? uri : "(none)", window->page_uri_.c_str());
  if (!window->page_uri_.empty()) webkit_web_view_load_uri(view, window->page_uri_.c_str());
}

void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  // Every reason other than the memory limit is logged as a crash.
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash";
  // An empty result means reload at once; otherwise it holds the seconds to wait before the next
  // try.
  const auto pause = window->restarts_.on_end(WebProcessRestarts::Clock::now());
  if (!pause) {
    // Pending calls of the old page are lost with it; a fresh page starts over.
    std::fprintf(stderr, "velmo: the web process ended (%s); reloading the page\n", why);
    window->reload_page();
    return;
  }
  std::fprintf(stderr,
               "velmo: the web process ended (%s) too often; the page is loaded again in %lld s "
               "or when the user asks\n",
               why, static_cast<long long>(pause->count()));
  window->stop_reloads(*pause);
}

void WebWindow::stop_reloads(std::chrono::seconds pause) {
  // A destroyed window has no bar, and no timer may be started for it either, as on_destroy has
  // already run and would not remove it.
  if (!message_) return;
  gtk_widget_show(message_);
  // The page can take no input now, so the keyboard goes to the Reload button.
  gtk_widget_grab_focus(message_button_);
  // At most one timer runs. Its id would be lost if a new one were stored over it, and the old
  // timer would still fire.
  if (pause_timer_) g_source_remove(pause_timer_);
  pause_timer_ = g_timeout_add_seconds(static_cast<guint>(pause.count()), on_pause_over, this);
}

// Reached from the Reload button and from the timer. Removing the timer first keeps a click from
// being followed by a second reload when the pause ends.
void WebWindow::reload_after_stop() {
  if (pause_timer_) g_source_remove(pause_timer_);
  pause_timer_ = 0;
  if (!view_) return;
  gtk_widget_hide(message_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  restarts_.on_reload(WebProcessRestarts::Clock::now());
  reload_page();
}

void WebWindow::on_message_response(GtkInfoBar*, gint, gpointer self) {
  // The bar has a single button, so the response id need not be looked at.
  static_cast<WebWindow*>(self)->reload_after_stop();
}

gboolean WebWindow::on_pause_over(gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  // Returning G_SOURCE_REMOVE ends this timer. Its id is cleared first so that reload_after_stop
  // does not remove the running source as well, which would leave GLib with an id it no longer
  // knows.
  window->pause_timer_ = 0;
  std::fprintf(stderr, "velmo: reloading the page after a pause\n");
  window->reload_after_stop();
  return G_SOURCE_REMOVE;
}

std::shared_ptr<Window> GtkWindows::find_window(std::string_view label) {
  return web_window(label);
}

std::expected<void, std::string> GtkWindows::open_window(const WindowSpec& spec) {
  return run_on_main([&]() -> std::expected<void, std::string> {
    // A closed window can still be registered under its label. is_open() tells it from a live one,
    // and add() then puts the new window in its place.
    if (auto existing = web_window(spec.label); existing && existing->is_open()) {
      return std::unexpected("a window with the label `" + spec.label + "` already exists");
    }
    if (!maker_) return std::unexpected(std::string("no window can be opened before the start"));
    // The check, the maker and add() run in one call on the main thread, so two open_window calls
    // with the same label cannot both pass. mutex_ is free while the maker runs, which lets it
    // look up other windows.
    add(maker_(spec));
    return {};
  });
}

void GtkWindows::add(std::shared_ptr<WebWindow> window) {
  std::lock_guard lock(mutex_);
  // std::move is just a cast here: the pointer is emptied by the assignment itself, after label()
  // was read. An entry with the same label is replaced.
  windows_[window->label()] = std::move(window);
}

// Returns a shared pointer, so the window object outlives the lock even if its entry is replaced
// right after.
std::shared_ptr<WebWindow> GtkWindows::web_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // The map's transparent comparison takes a string_view as it is, without building a string for
  // the lookup.
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

}  // namespace velmo::host::gtk

namespace velmo::host::gtk {

namespace {

// The launcher entry's last state: a bar update leaves unnamed parts as they were.
struct LauncherProgress {
  std::mutex mutex;
  ProgressBar::Status status = ProgressBar::Status::none;
  std::uint64_t progress = 0;
};

// One state serves all windows, because they share one launcher entry: a status set through one
// window stays in force for an update through another.
LauncherProgress& launcher_progress() {
  static LauncherProgress state;
  return state;
}

}  // namespace

// Merges the update into the shared state and sends the complete result, not just the change. It
// touches no widget, so it does not go through run_on_main and works for a closed window too.
std::expected<void, std::string> WebWindow::set_progress_bar(const ProgressBar& bar) {
  auto& state = launcher_progress();
  bool visible = false;
  double fraction = 0;
  {
    // The lock covers the merge and the reading of both results, so they belong to the same state.
    // It is released before the bus is contacted, which may block.
    std::lock_guard lock(state.mutex);
    if (bar.status) state.status = *bar.status;
    // Capped before it is stored: 250 is kept as 100 and sent as 1.0, while 40 is sent as 0.4.
    if (bar.progress) state.progress = std::min<std::uint64_t>(*bar.progress, 100);
    visible = state.status != ProgressBar::Status::none;
    // An indeterminate bar is sent as 0.0 but stays visible. The stored progress is untouched and
    // counts again once the status changes.
    fraction = state.status == ProgressBar::Status::indeterminate
                   ? 0.0
                   : static_cast<double>(state.progress) / 100.0;
  }
  GError* error = nullptr;
  auto bus =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    // No session bus: nobody shows launcher entries, as on a bare X server.
    if (error) g_error_free(error);
    return {};
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(fraction));
  g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(visible));
  const std::string uri = std::string("application://") + kLauncherDesktopEntry;
  // The null destination broadcasts the signal to whoever listens. Success means that it was
  // queued, not that a dock showed it. g_variant_new uses up the builder and the call takes the
  // floating result, so neither is freed here.
  if (!g_dbus_connection_emit_signal(bus.get(), nullptr, "/ai/tarnex/velmo/launcher",
                                     "com.canonical.Unity.LauncherEntry", "Update",
                                     g_variant_new("(sa{sv})", uri.c_str(), &props), &error)) {
    // Frees the error on return, after its message has been copied into the result.
    GErrorPtr owned(error);
    return std::unexpected(std::string("cannot update the launcher entry: ") +
                           (error ? error->message : "unknown error"));
  }
  return {};
}

}  // namespace velmo::host::gtk
