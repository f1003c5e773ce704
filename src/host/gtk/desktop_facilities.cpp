#include "host/gtk/desktop_facilities.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "core/beneath.h"
#include "core/never_destroyed.h"
#include "core/os.h"
#include "core/own_files.h"
#include "core/shared_library.h"
#include "core/temp_files.h"
#include "core/unique_fd.h"
#include "host/gtk/glib_ptr.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/program_links.h"
#include "host/window_state.h"

namespace velmo::host::gtk {

namespace fs = std::filesystem;

// ---- tray ----

std::expected<void, std::string> save_tray_icon(const Icon& icon, const fs::path& folder,
                                                const std::string& name) {
  if (!icon.valid()) return std::unexpected(std::string("the tray icon has no image"));
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  g_bytes_unref(pixels);
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &size, "png", &error, nullptr)) {
    GErrorPtr owned(error);
    return std::unexpected(std::string(error ? error->message : "the icon cannot be written"));
  }
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(png), size);
  auto dir = core::open_own_folder(folder, {.make = true, .replace_other = true});
  auto saved = dir ? core::replace_file_at(dir->get(), name, bytes)
                   : std::expected<void, std::string>(
                         std::unexpected(core::own_folder_failure(folder, dir.error())));
  g_free(png);
  if (!saved && dir) {
    // A folder of root's there (a start through sudo made it) is what is wrong, not the file.
    struct stat status {};
    if (::fstat(dir->get(), &status) == 0 && status.st_uid != ::getuid()) {
      return std::unexpected(core::own_folder_failure(folder, EPERM));
    }
    return std::unexpected("cannot write " + (folder / name).string() + ": " + saved.error());
  }
  return saved;
}

namespace {
struct TrayItem {
  std::string id;
  std::function<void(const std::string&)>* on_menu;
};
}  // namespace

struct IndicatorTray::Built {
  using Item = TrayItem;
  TraySpec spec;
  AppIndicator* indicator = nullptr;  // kept for the rest of the run
  GtkWidget* menu = nullptr;
  std::vector<std::unique_ptr<Item>> items;
};

IndicatorTray::IndicatorTray() = default;

// The indicator and its menu live as long as the process; the loop is gone by now.
IndicatorTray::~IndicatorTray() {
  (void)built_.release();
}

namespace {

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<TrayItem*>(data);
  if (item->on_menu && *item->on_menu) (*item->on_menu)(item->id);
}

struct IndicatorApi {
  decltype(&::app_indicator_new_with_path) new_with_path;
  decltype(&::app_indicator_set_title) set_title;
  decltype(&::app_indicator_set_menu) set_menu;
  decltype(&::app_indicator_set_status) set_status;
};

// Loaded when the icon goes up, after the window shows: the indicator's D-Bus menu libraries
// would otherwise be mapped before the program's start.
std::expected<const IndicatorApi*, core::LoadFailure> indicator_api() {
  static core::NeverDestroyed<core::OnDemandLibrary<IndicatorApi>> library(
      "libayatana-appindicator3.so.1", [](core::SymbolBinder& bind, IndicatorApi& api) {
        bind(api.new_with_path, "app_indicator_new_with_path");
        bind(api.set_title, "app_indicator_set_title");
        bind(api.set_menu, "app_indicator_set_menu");
        bind(api.set_status, "app_indicator_set_status");
      });
  return library.get().get();
}

}  // namespace

std::expected<void, std::string> IndicatorTray::build(TraySpec spec) {
  return run_on_main([&]() -> std::expected<void, std::string> {
    if (built_) return std::unexpected(std::string("the tray icon exists already"));
    const std::string icon_name = spec.id + "-icon";
    if (auto saved = save_tray_icon(spec.icon, icon_folder_, icon_name + ".png"); !saved) {
      return saved;
    }
    auto built = std::make_unique<Built>();
    built->spec = std::move(spec);
    built->menu = gtk_menu_new();
    for (const auto& entry : built->spec.menu) {
      if (entry.separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(built->menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* widget = gtk_menu_item_new_with_label(entry.text.c_str());
      auto item = std::make_unique<Built::Item>(Built::Item{entry.id, &built->spec.on_menu_event});
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), item.get());
      built->items.push_back(std::move(item));
      gtk_menu_shell_append(GTK_MENU_SHELL(built->menu), widget);
    }
    gtk_widget_show_all(built->menu);
    built_ = std::move(built);
    if (window_shown_) put_up();
    return {};
  });
}

// By then the window's page has drawn.
constexpr guint kPutUpAfterShowSeconds = 1;

void IndicatorTray::window_shown() {
  if (window_shown_) return;
  window_shown_ = true;
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, kPutUpAfterShowSeconds,
      [](gpointer self) {
        static_cast<IndicatorTray*>(self)->put_up();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void IndicatorTray::put_up() {
  if (!built_ || built_->indicator) return;
  auto api = indicator_api();
  if (!api) {
    std::fprintf(stderr, "velmo: the tray icon cannot be created: %s\n", api.error().text.c_str());
    return;
  }
  const IndicatorApi& indicator = **api;
  Built& built = *built_;
  const std::string icon_name = built.spec.id + "-icon";
  built.indicator =
      indicator.new_with_path(built.spec.id.c_str(), icon_name.c_str(),
                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder_.c_str());
  if (!built.indicator) {
    std::fprintf(stderr, "velmo: the tray icon cannot be created\n");
    return;
  }
  indicator.set_title(built.indicator, built.spec.tooltip.c_str());
  indicator.set_menu(built.indicator, GTK_MENU(built.menu));
  indicator.set_status(built.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// ---- global shortcuts ----

std::string keybinder_accelerator(const Accelerator& a) {
  std::string out;
  if (a.ctrl) out += "<Ctrl>";
  if (a.shift) out += "<Shift>";
  if (a.alt) out += "<Alt>";
  if (a.super) out += "<Super>";
  if (a.key == "PageUp") return out + "Page_Up";
  if (a.key == "PageDown") return out + "Page_Down";
  if (a.key == "Enter") return out + "Return";
  if (a.key == "Backspace") return out + "BackSpace";
  if (a.key == "Space") return out + "space";
  return out + a.key;
}

namespace {

struct KeybinderApi {
  decltype(&::keybinder_init) init;
  decltype(&::keybinder_set_use_cooked_accelerators) set_use_cooked_accelerators;
  decltype(&::keybinder_supported) supported;
  decltype(&::keybinder_bind) bind;
};

std::expected<const KeybinderApi*, core::LoadFailure> keybinder_api() {
  static core::NeverDestroyed<core::OnDemandLibrary<KeybinderApi>> library(
      "libkeybinder-3.0.so.0", [](core::SymbolBinder& bind, KeybinderApi& api) {
        bind(api.init, "keybinder_init");
        bind(api.set_use_cooked_accelerators, "keybinder_set_use_cooked_accelerators");
        bind(api.supported, "keybinder_supported");
        bind(api.bind, "keybinder_bind");
      });
  return library.get().get();
}

}  // namespace

void KeyGrabShortcuts::set_handler(std::function<void(std::string, ShortcutState)> handler) {
  handler_ = std::move(handler);
}

std::expected<void, std::string> KeyGrabShortcuts::register_shortcut(
    const std::string& text, const Accelerator& accelerator) {
  // Loaded by the calling thread (the set-up's job), so the main loop does not wait for it.
  auto api = keybinder_api();
  if (!api) return std::unexpected(std::move(api.error().text));
  const KeybinderApi& keybinder = **api;
  return run_on_main([&]() -> std::expected<void, std::string> {
    if (!initialised_) {
      keybinder.init();
      // Raw key codes: synthetic key events carry no cooked state that would match.
      keybinder.set_use_cooked_accelerators(FALSE);
      initialised_ = true;
    }
    if (!keybinder.supported()) {
      return std::unexpected(std::string("global shortcuts need an X11 display"));
    }
    auto binding = std::make_unique<Binding>(Binding{this, text});
    const std::string keys = keybinder_accelerator(accelerator);
    const bool bound = keybinder.bind(
        keys.c_str(),
        [](const char*, void* data) {
          auto* b = static_cast<Binding*>(data);
          if (b->self->handler_) b->self->handler_(b->text, ShortcutState::pressed);
        },
        binding.get());
    if (!bound) {
      return std::unexpected("the key combination " + keys +
                             " is held by another program or cannot be grabbed");
    }
    bindings_.push_back(std::move(binding));
    return {};
  });
}

// ---- deep links ----

namespace {

// Characters that make an Exec argument need quotes. Generic openers (xdg-open outside the
// desktops it knows) take Exec's first word as it stands, quotes and all, so a path is quoted
// only when it must be.
constexpr std::string_view kExecReserved = " \t\n\"'\\><~|&;$*?#`()";

// The Exec argument of the program path: in double quotes with `"`, "`", "$" and "\\" escaped
// when it holds a reserved character, "%" doubled, then the string value's own escapes.
std::string exec_argument(const std::string& path) {
  const bool quoted = path.find_first_of(kExecReserved) != std::string::npos;
  std::string argument = quoted ? "\"" : "";
  for (char c : path) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quoted) argument += '"';
  std::string value;
  for (char c : argument) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\t') {
      value += "\\t";
    } else {
      value += c;
    }
  }
  return value;
}

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

}  // namespace

std::string desktop_entry_text(const std::string& name, const fs::path& executable,
                               const std::vector<std::string>& schemes) {
  std::string mime;
  for (const auto& scheme : schemes) mime += "x-scheme-handler/" + scheme + ";";
  return "[Desktop Entry]\nType=Application\nName=" + name +
         "\nExec=" + exec_argument(executable.string()) + " %u\nMimeType=" + mime +
         "\nNoDisplay=true\nTerminal=false\n";
}

bool holds_exactly(const fs::path& file, std::string_view text) {
  const auto opened = core::open_regular(file);
  if (!opened || opened->status.st_uid != ::geteuid() || (opened->status.st_mode & 077) != 0 ||
      static_cast<std::uint64_t>(opened->status.st_size) != text.size()) {
    return false;
  }
  const auto held = core::read_bounded(opened->fd.get(), text.size());
  return held && *held == text;
}

std::expected<void, std::string> DesktopEntryDeepLinks::configure(std::string identifier,
                                                                  std::string name,
                                                                  const core::AppFolders& folders) {
  std::lock_guard lock(mutex_);
  identifier_ = std::move(identifier);
  name_ = std::move(name);
  if (!folders.data) {
    return std::unexpected(std::string("the link handler has no data folder to register in"));
  }
  entries_ = folders.data->parent_path() / "applications";
  const fs::path exe = executable_path();
  if (exe.empty()) return std::unexpected(std::string("the program's own path cannot be read"));
  // GIO looks for the program that Exec names before it expands "%%", so a program path with
  // "%" is never found; desktop entries hold only UTF-8 text without control characters.
  auto program = plainly_named(exe, own_link(folders, "velmo-desktop"), "%");
  if (!program)
    return std::unexpected("the link handler cannot name this program: " + program.error());
  program_ = std::move(*program);
  return {};
}

std::expected<void, std::string> DesktopEntryDeepLinks::register_scheme(std::string_view scheme) {
  std::lock_guard lock(mutex_);
  const std::string desktop_id = identifier_ + ".desktop";
  if (program_.empty()) {
    return std::unexpected(std::string("the link handler cannot name this program: no path"));
  }
  if (std::find(schemes_.begin(), schemes_.end(), scheme) == schemes_.end()) {
    schemes_.emplace_back(scheme);
  }
  // Most starts find the entry and the association as an earlier start left them; each write is
  // flushed to disk, which the start would wait for.
  const fs::path file = entries_ / desktop_id;
  const std::string text = desktop_entry_text(name_, program_, schemes_);
  const bool entry_kept = holds_exactly(file, text);
  if (!entry_kept) {
    if (auto written = core::replace_file(file, text, kPrivateFileReplace); !written) {
      return std::unexpected("cannot write " + file.string() + ": " + written.error());
    }
  }
  auto info = GObjectPtr<GDesktopAppInfo>::adopt(g_desktop_app_info_new(desktop_id.c_str()));
  if (!info) return std::unexpected("the desktop entry " + desktop_id + " is not found");
  const std::string type = "x-scheme-handler/" + std::string(scheme);
  if (entry_kept) {
    auto current =
        GObjectPtr<GAppInfo>::adopt(g_app_info_get_default_for_type(type.c_str(), FALSE));
    if (current && g_strcmp0(g_app_info_get_id(current.get()), desktop_id.c_str()) == 0) return {};
  }
  // GIO's first write also lists the entry among the added associations and drops it again on
  // the next; two writes give the form that every start then writes alike.
  for (int round = 0; round < 2; ++round) {
    GError* error = nullptr;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), type.c_str(), &error)) {
      GErrorPtr owned(error);
      return std::unexpected("cannot make " + desktop_id + " the handler of " + type + ": " +
                             (error ? error->message : "unknown error"));
    }
  }
  return {};
}

}  // namespace velmo::host::gtk
