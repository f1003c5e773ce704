#include "config/app_context.h"

#include <gtest/gtest.h>

#include "config/version.h"

namespace velmo::config {
namespace {

TEST(ApplicationContext, BuiltRecordHoldsTheConfiguration) {
  auto built = generate_app_context({});
  ASSERT_TRUE(built) << built.error();
  const ApplicationContext& c = *built;
  EXPECT_EQ(c.config.product_name, "Velmo");
  EXPECT_EQ(c.config.app_version, config::kProgramVersion);
  EXPECT_EQ(config::kUserAgent, "velmo-desktop/" + c.config.app_version);
  EXPECT_EQ(c.config.app_identifier, "ai.tarnex.velmo");
  EXPECT_EQ(c.package.name, c.config.product_name);
  EXPECT_EQ(c.package.semantic_version, *SemanticVersion::parse("0.1.11"));
  EXPECT_EQ(c.package.semantic_version.to_string(), "0.1.11");
  EXPECT_TRUE(c.package.semantic_version.pre_release.empty());
  EXPECT_EQ(c.package.package_name, "velmo-desktop");
  ASSERT_TRUE(c.config.build.dev_server_url);
  EXPECT_EQ(c.config.build.dev_server_url->href(), "http://localhost:1420/");
  EXPECT_EQ(c.config.build.frontend_folder, "../dist");
  ASSERT_TRUE(c.default_window_icon);
  EXPECT_EQ(c.default_window_icon->rgba.size(), 4096u);
  for (std::size_t i = 3; i < 4096; i += 4) ASSERT_EQ(c.default_window_icon->rgba[i], 255);
  EXPECT_FALSE(c.application_icon || c.tray_icon_image || c.page_plugin_scripts ||
               c.config.security.extra_response_headers);
  EXPECT_TRUE(c.config.security.capability_entries.empty() &&
              c.config.security.local_file_scheme_paths.empty());
  EXPECT_FALSE(c.config.security.lock_page_prototypes || c.config.security.local_file_scheme ||
               c.config.use_private_macos_interfaces || c.config.inject_global_api ||
               c.config.set_gtk_app_id);
  EXPECT_EQ(c.config.security.production_policy, production_policy());
  EXPECT_EQ(c.config.plugin_settings.size(), 2u);
  EXPECT_EQ(c.config.plugin_settings.at("updater")["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(c.config.bundle.icon_files.front(), "icons/32x32.png");
  EXPECT_EQ(c.access.allowed.size(), 115u);
  EXPECT_EQ(c.host.deep_link_schemes, std::vector<std::string>{"velmo"});

  ASSERT_EQ(c.config.window_configs.size(), 1u);
  const WindowConfig& w = c.config.window_configs[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, c.config.product_name);
  EXPECT_EQ(w.width, 1320);
  EXPECT_EQ(w.height, 840);
  EXPECT_EQ(w.minWidth, 1024);
  EXPECT_EQ(w.minHeight, 660);
  EXPECT_FALSE(w.maxWidth || w.maxHeight);
  EXPECT_TRUE(w.center && !w.visible && !w.decorations && w.shadow && !w.skipTaskbar);
  EXPECT_FALSE(w.zoomHotkeysEnabled);
  EXPECT_EQ(w.backgroundColor, (host::Rgba{9, 9, 13, 255}));

  // Equal member by member on a second build.
  auto again = generate_app_context({});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->config.window_configs, c.config.window_configs);
  EXPECT_EQ(again->config.plugin_settings, c.config.plugin_settings);
}

TEST(ApplicationContext, TextsThatDoNotParseFailTheBuild) {
  struct Case {
    ContextConstants texts;
    std::string mentions;
  };
  const Case cases[] = {
      {{.app_version = "0.1"}, "invalid version `0.1`"},
      {{.app_version = "v0.1.11"}, "invalid version"},
      {{.dev_server_url = "//localhost:1420/"}, "development server URL"},
      {{.dev_server_url = "http://[::1/"}, "development server URL"},
      {{.window_pattern = "[main"}, "invalid range pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mentions);
    auto built = generate_app_context_from({}, c.texts);
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().find(c.mentions), std::string::npos) << built.error();
  }
}

TEST(PluginSettings, ValidationTable) {
  using core::Json;
  const Json https = "https://api.tarnex.ai/latest.json";
  struct Case {
    std::string name;
    Json deep_link, updater;
    std::string error;  // "" when valid
    std::vector<std::string> schemes;
  };
  const Case cases[] = {
      {"one record",
       {{"desktop", {{"schemes", {"velmo"}}}}},
       {{"endpoints", {https}}, {"pubkey", "k"}},
       "",
       {"velmo"}},
      {"list of records",
       {{"desktop", Json::array({{{"schemes", {"a"}}}, {{"schemes", {"b", "c"}}}})}},
       {{"endpoints", Json::array()}, {"pubkey", "k"}},
       "",
       {"a", "b", "c"}},
      {"no schemes key",
       {{"desktop", Json::object()}},
       {{"endpoints", {https}}, {"pubkey", "k"}},
       "plugins.deep-link",
       {}},
      {"plain http endpoint",
       {{"desktop", {{"schemes", {"velmo"}}}}},
       {{"endpoints", {"http://api.tarnex.ai/x"}}, {"pubkey", "k"}},
       "The configured updater endpoint must use a secure protocol like `https`.",
       {}},
      {"no key",
       {{"desktop", {{"schemes", {"velmo"}}}}},
       {{"endpoints", {https}}},
       "plugins.updater",
       {}},
      {"endpoint not a URL",
       {{"desktop", {{"schemes", {"velmo"}}}}},
       {{"endpoints", {"not a url"}}, {"pubkey", "k"}},
       "plugins.updater",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PluginSettings settings{{"deep-link", c.deep_link}, {"updater", c.updater}};
    auto schemes = deep_link_schemes(settings);
    auto updater = check_updater_settings(settings);
    const std::string error = !schemes ? schemes.error() : !updater ? updater.error() : "";
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(*schemes, c.schemes);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(WindowConfig, ReadTable) {
  struct Case {
    std::string json;
    std::string error;  // "" when it reads
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"label":"x","min-width":10,"minHeight":20,"always-on-top":true,
          "disable_input_accessory_view":true,"backgroundColor":[1,2,3],"theme":"dark"})",
       ""},
      {R"({"label":"a","label":"b"})", "duplicate field `label`"},
      {R"({"minWidth":1,"min-width":2})", "duplicate field `minWidth`"},
      {R"({"window-classname":"x"})", "unknown field `window-classname`"},
      {R"({"colour":1})", "unknown field `colour`"},
      {R"({"width":"wide"})", "invalid type: string, expected f64 for `width`"},
      {R"({"theme":"blue"})", "unknown variant `blue`"},
      {R"({"backgroundColor":[1,2,300]})", "expected u8 colour components"},
      {R"([])", "no object"},
      {R"({"width":)", "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_window_config(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
  auto defaults = read_window_config("{}");
  EXPECT_EQ(defaults->width, 800);
  EXPECT_TRUE(defaults->visible && defaults->decorations && !defaults->center);
  EXPECT_FALSE(defaults->minWidth || defaults->backgroundColor);
  auto mixed =
      read_window_config(R"({"min-width":10,"always-on-top":true,"backgroundColor":[1,2,3]})");
  EXPECT_EQ(mixed->minWidth, 10);
  EXPECT_TRUE(mixed->alwaysOnTop);
  EXPECT_EQ(mixed->backgroundColor, (host::Rgba{1, 2, 3, 255}));
}

}  // namespace
}  // namespace velmo::config
