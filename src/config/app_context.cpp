#include "config/app_context.h"

#include "config/asset_scheme.h"

namespace velmo::config {

namespace {

// 32x32 RGBA: the brand's dark square with a light diagonal, enough for a tray icon.
host::Icon default_window_icon() {
  host::Icon icon{32, 32, {}};
  icon.rgba.reserve(32 * 32 * 4);
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      const bool mark = x + 2 >= y && x <= y + 2;
      icon.rgba.insert(icon.rgba.end(), {static_cast<std::uint8_t>(mark ? 236 : 9),
                                         static_cast<std::uint8_t>(mark ? 236 : 9),
                                         static_cast<std::uint8_t>(mark ? 245 : 13), 255});
    }
  }
  return icon;
}

}  // namespace

std::expected<AppContext, std::string> generate_app_context(FrontendAssets assets) {
  host::WindowSpec main;
  main.label = "main";
  main.url = std::string(kStartPage);
  main.title = "Velmo";
  main.width = 1320;
  main.height = 840;
  main.min_width = 1024;
  main.min_height = 660;
  main.center = true;
  main.decorations = false;
  main.visible = false;
  main.background = host::Rgba{9, 9, 13, 255};

  AppContext context;
  context.host.identifier = std::string(kIdentifier);
  context.host.windows.push_back(std::move(main));
  context.host.default_icon = default_window_icon();
  context.host.deep_link_schemes = {"velmo"};
  context.assets = assets;
  // The record refers to constant tables only, so the server may keep its own copy.
  context.host.frontend = [assets](const host::SchemeRequest& request) {
    return serve_frontend_asset(assets, request);
  };
  return context;
}

}  // namespace velmo::config
