#pragma once
// The settings record of one window, as the host creates it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "host/window.h"

namespace velmo::config {

// Fields in their declared order; defaults are the host's. Settings of other systems' windows
// (effects, traffic lights, scenes) are kept as given, unread here.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::optional<std::string> userAgent;
  bool dragDropEnabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800;
  double height = 600;
  std::optional<double> minWidth, minHeight, maxWidth, maxHeight;
  std::optional<core::Json> preventOverflow;  // a flag or {width, height}
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;  // empty: the host's own
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool alwaysOnBottom = false;
  bool alwaysOnTop = false;
  bool visibleOnAllWorkspaces = false;
  bool contentProtected = false;
  bool skipTaskbar = false;
  std::optional<std::string> windowClassname;
  std::optional<std::string> theme;  // "light" or "dark"
  std::string titleBarStyle = "visible";
  std::optional<core::Json> trafficLightPosition;
  bool hiddenTitle = false;
  bool acceptFirstMouse = false;
  std::optional<std::string> tabbingIdentifier;
  std::optional<std::string> additionalBrowserArgs;
  bool shadow = true;
  std::optional<core::Json> windowEffects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxyUrl;
  bool zoomHotkeysEnabled = false;
  bool browserExtensionsEnabled = false;
  bool useHttpsScheme = false;
  std::optional<bool> devtools;
  std::optional<host::Rgba> backgroundColor;
  std::optional<std::string> backgroundThrottling;  // "disabled", "suspend" or "throttle"
  bool javascriptDisabled = false;
  bool allowLinkPreview = true;
  bool disableInputAccessoryView = false;
  std::optional<std::string> dataDirectory;
  std::optional<std::array<std::uint8_t, 16>> dataStoreIdentifier;
  std::string scrollBarStyle = "default";
  std::optional<std::string> activityName;
  std::optional<std::string> createdByActivityName;
  std::optional<std::string> requestedBySceneIdentifier;
  bool generalAutofillEnabled = true;

  bool operator==(const WindowConfig&) const = default;
};

// The one window of this program.
WindowConfig main_window_config();

}  // namespace velmo::config
