#pragma once
// The tray (an app indicator whose menu is exported over D-Bus), global shortcuts (X11 key grabs)
// and the per-user handler registration of URL schemes (a desktop entry made the default).

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_folders.h"
#include "host/application.h"

namespace velmo::host::gtk {

// Writes the icon as the PNG file `name` in `folder` (made when missing): through a new file
// renamed over the name, in the folder opened with no link followed, so a link another program
// left at either name is replaced, never written through.
std::expected<void, std::string> save_tray_icon(const Icon& icon,
                                                const std::filesystem::path& folder,
                                                const std::string& name);

class IndicatorTray final : public Tray {
 public:
  IndicatorTray();
  ~IndicatorTray() override;
  // The icon's image file goes there; set before the loop runs.
  void set_icon_folder(std::filesystem::path folder) { icon_folder_ = std::move(folder); }
  std::expected<void, std::string> build(TraySpec spec) override;
  // Main thread, when a window of the program first shows. The indicator goes on the bus a moment
  // later: the first page does not need it, and where no tray host runs, the icon the indicator
  // falls back to costs the main loop a while, which the page's start would wait for.
  void window_shown();

 private:
  struct Built;
  void put_up();
  std::filesystem::path icon_folder_;
  std::unique_ptr<Built> built_;  // main thread only
  bool window_shown_ = false;     // main thread only
};

class KeyGrabShortcuts final : public GlobalShortcuts {
 public:
  void set_handler(std::function<void(std::string, ShortcutState)> handler);
  std::expected<void, std::string> register_shortcut(const std::string& text,
                                                     const Accelerator& accelerator) override;

 private:
  struct Binding {
    KeyGrabShortcuts* self;
    std::string text;
  };
  std::function<void(std::string, ShortcutState)> handler_;  // set before the loop runs
  bool initialised_ = false;                                 // main thread only
  std::vector<std::unique_ptr<Binding>> bindings_;           // main thread only
};

// The keybinder form of an accelerator: "<Ctrl><Shift>P".
std::string keybinder_accelerator(const Accelerator& accelerator);

class DesktopEntryDeepLinks final : public DeepLinkRegistrar {
 public:
  // Set before the loop runs. Names the program as a desktop entry can (through a link in the
  // program's data folder when its own path cannot be); fails when it cannot be named at all.
  std::expected<void, std::string> configure(std::string identifier, std::string name,
                                             const core::AppFolders& folders);
  std::expected<void, std::string> register_scheme(std::string_view scheme) override;

 private:
  std::string identifier_;
  std::string name_;
  std::filesystem::path program_;
  std::filesystem::path entries_;  // the user's desktop entries, beside the data folder
  std::mutex mutex_;
  std::vector<std::string> schemes_;
};

// True when `file` is a private regular file of this user holding exactly `text`, as an earlier
// start left it; anything else at the name (a link, a FIFO, another text) is not read through.
bool holds_exactly(const std::filesystem::path& file, std::string_view text);

// The desktop entry that opens links of `schemes` with `executable`, which is quoted only when it
// holds a character that desktop entries reserve.
std::string desktop_entry_text(const std::string& name, const std::filesystem::path& executable,
                               const std::vector<std::string>& schemes);

}  // namespace velmo::host::gtk
