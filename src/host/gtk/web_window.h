#pragma once
// A top-level window holding one web view, and the registry the core finds windows in. The
// widgets are touched only on the main thread; requests from other threads wait for it there.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/application.h"
#include "host/gtk/glib_ptr.h"
#include "host/gtk/web_process_restarts.h"
#include "host/window.h"

namespace velmo::host::gtk {

// The desktop entry the package installs; launcher updates name it.
inline constexpr const char* kLauncherDesktopEntry = "velmo-desktop.desktop";

// The address of a page of the embedded front end: `path` ("index.html", "editor?id=1") under
// the app origin.
std::string front_end_uri(std::string_view path);

class WebWindow final : public Window {
 public:
  // Main thread. The window stays hidden until show(); `on_event` receives its close requests.
  WebWindow(const WindowSpec& spec, WebKitWebContext* context, WebKitUserContentManager* content,
            const Icon& icon, std::function<void(const WindowEvent&)> on_event);
  ~WebWindow() override;

  std::string label() const override { return label_; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<bool, std::string> is_visible() override;
  std::expected<Theme, std::string> theme() override;
  std::expected<void, std::string> set_background_color(Rgba color) override;
  std::expected<void, std::string> set_webview_background_color(Rgba color) override;
  std::expected<void, std::string> minimize() override;
  std::expected<void, std::string> maximize() override;
  std::expected<void, std::string> unmaximize() override;
  std::expected<bool, std::string> is_maximized() override;
  std::expected<bool, std::string> is_minimized() override;
  std::expected<void, std::string> start_dragging() override;
  std::expected<void, std::string> request_close() override;
  // Through the launcher entry of docks and panels that listen for it (Unity LauncherEntry).
  std::expected<void, std::string> set_progress_bar(const ProgressBar& bar) override;

  // Main thread.
  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  // Receives the files dropped on the web view.
  void set_webview_handler(std::function<void(const WebviewEvent&)> handler);
  void load(const std::string& uri);
  bool is_open() const { return window_ != nullptr; }

 private:
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_close(WebKitWebView* view, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, gpointer self);
  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                    GtkSelectionData* data, guint info, guint time, gpointer self);
  void follow_drag(GdkDragContext* context);
  void report_drop(std::vector<std::filesystem::path> paths);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_message_response(GtkInfoBar* bar, gint response, gpointer self);
  static gboolean on_pause_over(gpointer self);
  // After the reloads stopped: the message in the window, and a reload when the pause is over.
  void stop_reloads(std::chrono::seconds pause);
  void reload_after_stop();
  void reload_page();
  std::expected<void, std::string> on_window(const std::function<void(GtkWindow*)>& request);
  // Asks the shell; true when it keeps the window open.
  bool close_prevented();

  const std::string label_;
  std::string allowed_prefix_;  // navigations stay inside the page's own origin
  std::function<void(const WindowEvent&)> on_event_;
  std::function<void(const WebviewEvent&)> on_webview_event_;
  // The last drag whose data WebKit fetched (it asks while the pointer moves over the view, once
  // a drag), the files in that data, and whether that drag was dropped before its data came.
  GObjectPtr<GdkDragContext> drag_;
  std::vector<std::filesystem::path> drag_paths_;
  bool drag_dropped_ = false;
  // Main thread only; null once GTK destroyed the window.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkCssProvider* background_ = nullptr;  // owned by the window's style context
  GtkWidget* message_ = nullptr;          // says that the page stopped working; hidden otherwise
  GtkWidget* message_button_ = nullptr;
  guint pause_timer_ = 0;
  WebProcessRestarts restarts_;
  std::string page_uri_;  // the last page of the app the view showed or was asked to show
};

class GtkWindows final : public WindowRegistry {
 public:
  // Main thread: makes, wires up and shows a window for open_window.
  using Maker = std::function<std::shared_ptr<WebWindow>(const WindowSpec&)>;

  std::shared_ptr<Window> find_window(std::string_view label) override;
  std::expected<void, std::string> open_window(const WindowSpec& spec) override;
  void set_maker(Maker maker) { maker_ = std::move(maker); }
  void add(std::shared_ptr<WebWindow> window);
  std::shared_ptr<WebWindow> web_window(std::string_view label) const;

 private:
  Maker maker_;  // main thread only
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
};

}  // namespace velmo::host::gtk
