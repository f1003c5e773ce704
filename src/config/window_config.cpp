#include "config/window_config.h"

#include <functional>
#include <set>
#include <vector>

namespace velmo::config {

namespace {

using core::Json;
using Reader = std::function<std::expected<void, std::string>(const Json&, WindowConfig&)>;

std::string wrong(std::string_view key, std::string_view expected, const Json& value) {
  return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected) +
         " for `" + std::string(key) + "`";
}

std::expected<void, std::string> read(std::string_view key, const Json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(wrong(key, "a boolean", v));
  out = v.get<bool>();
  return {};
}
std::expected<void, std::string> read(std::string_view key, const Json& v, double& out) {
  if (!v.is_number()) return std::unexpected(wrong(key, "f64", v));
  out = v.get<double>();
  return {};
}
std::expected<void, std::string> read(std::string_view key, const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(wrong(key, "a string", v));
  out = v.get<std::string>();
  return {};
}
std::expected<void, std::string> read(std::string_view, const Json& v, Json& out) {
  out = v;
  return {};
}
std::expected<void, std::string> read(std::string_view key, const Json& v, host::Rgba& out) {
  // [r, g, b] or [r, g, b, a], each 0-255.
  if (!v.is_array() || v.size() < 3 || v.size() > 4) {
    return std::unexpected(wrong(key, "an array of 3 or 4 colour components", v));
  }
  std::array<std::uint8_t, 4> c{0, 0, 0, 255};
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_number_unsigned() || v[i].get<std::uint64_t>() > 255) {
      return std::unexpected(wrong(key, "u8 colour components", v));
    }
    c[i] = static_cast<std::uint8_t>(v[i].get<std::uint64_t>());
  }
  out = host::Rgba{c[0], c[1], c[2], c[3]};
  return {};
}
std::expected<void, std::string> read(std::string_view key, const Json& v,
                                      std::array<std::uint8_t, 16>& out) {
  if (!v.is_array() || v.size() != 16) return std::unexpected(wrong(key, "16 bytes", v));
  for (std::size_t i = 0; i < 16; ++i) {
    if (!v[i].is_number_unsigned() || v[i].get<std::uint64_t>() > 255) {
      return std::unexpected(wrong(key, "16 bytes", v));
    }
    out[i] = static_cast<std::uint8_t>(v[i].get<std::uint64_t>());
  }
  return {};
}
template <class T>
std::expected<void, std::string> read(std::string_view key, const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read(key, v, value); !r) return r;
  out = std::move(value);
  return {};
}

std::expected<void, std::string> one_of(std::string_view key, const std::optional<std::string>& v,
                                        std::initializer_list<std::string_view> allowed) {
  if (!v) return {};
  for (auto a : allowed) {
    if (*v == a) return {};
  }
  return std::unexpected("unknown variant `" + *v + "` for `" + std::string(key) + "`");
}

struct Field {
  std::string_view name;
  Reader reader;
};

#define VELMO_FIELD(member)                                                            \
  Field {                                                                              \
#member, [](const Json& v, WindowConfig& c) { return read(#member, v, c.member); } \
  }

const std::vector<Field>& fields() {
  static const std::vector<Field> table = {
      VELMO_FIELD(label),
      VELMO_FIELD(create),
      VELMO_FIELD(url),
      VELMO_FIELD(userAgent),
      VELMO_FIELD(dragDropEnabled),
      VELMO_FIELD(center),
      VELMO_FIELD(x),
      VELMO_FIELD(y),
      VELMO_FIELD(width),
      VELMO_FIELD(height),
      VELMO_FIELD(minWidth),
      VELMO_FIELD(minHeight),
      VELMO_FIELD(maxWidth),
      VELMO_FIELD(maxHeight),
      VELMO_FIELD(preventOverflow),
      VELMO_FIELD(resizable),
      VELMO_FIELD(maximizable),
      VELMO_FIELD(minimizable),
      VELMO_FIELD(closable),
      VELMO_FIELD(title),
      VELMO_FIELD(fullscreen),
      VELMO_FIELD(focus),
      VELMO_FIELD(focusable),
      VELMO_FIELD(transparent),
      VELMO_FIELD(maximized),
      VELMO_FIELD(visible),
      VELMO_FIELD(decorations),
      VELMO_FIELD(alwaysOnBottom),
      VELMO_FIELD(alwaysOnTop),
      VELMO_FIELD(visibleOnAllWorkspaces),
      VELMO_FIELD(contentProtected),
      VELMO_FIELD(skipTaskbar),
      VELMO_FIELD(windowClassname),
      VELMO_FIELD(theme),
      VELMO_FIELD(titleBarStyle),
      VELMO_FIELD(trafficLightPosition),
      VELMO_FIELD(hiddenTitle),
      VELMO_FIELD(acceptFirstMouse),
      VELMO_FIELD(tabbingIdentifier),
      VELMO_FIELD(additionalBrowserArgs),
      VELMO_FIELD(shadow),
      VELMO_FIELD(windowEffects),
      VELMO_FIELD(incognito),
      VELMO_FIELD(parent),
      VELMO_FIELD(proxyUrl),
      VELMO_FIELD(zoomHotkeysEnabled),
      VELMO_FIELD(browserExtensionsEnabled),
      VELMO_FIELD(useHttpsScheme),
      VELMO_FIELD(devtools),
      VELMO_FIELD(backgroundColor),
      VELMO_FIELD(backgroundThrottling),
      VELMO_FIELD(javascriptDisabled),
      VELMO_FIELD(allowLinkPreview),
      VELMO_FIELD(disableInputAccessoryView),
      VELMO_FIELD(dataDirectory),
      VELMO_FIELD(dataStoreIdentifier),
      VELMO_FIELD(scrollBarStyle),
      VELMO_FIELD(activityName),
      VELMO_FIELD(createdByActivityName),
      VELMO_FIELD(requestedBySceneIdentifier),
      VELMO_FIELD(generalAutofillEnabled),
  };
  return table;
}

#undef VELMO_FIELD

// "minWidth" -> "min-width"; single words have no second form.
std::string kebab(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '-';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

const Field* field_for(std::string_view key) {
  for (const auto& f : fields()) {
    if (f.name == key) return &f;
    if (f.name != "windowClassname" && kebab(f.name) == key && kebab(f.name) != f.name) return &f;
    if (f.name == "disableInputAccessoryView" && key == "disable_input_accessory_view") return &f;
  }
  return nullptr;
}

}  // namespace

static_assert(kWindowConfigFieldCount == 61);

WindowConfig main_window_config() {
  WindowConfig w;
  w.title = "Velmo";
  w.width = 1320;
  w.height = 840;
  w.minWidth = 1024;
  w.minHeight = 660;
  w.center = true;
  w.visible = false;
  w.decorations = false;
  w.backgroundColor = host::Rgba{9, 9, 13, 255};
  return w;
}

std::expected<WindowConfig, std::string> read_window_config(std::string_view json_text) {
  std::set<std::string> seen_keys;
  std::optional<std::string> repeated;
  const Json::parser_callback_t note_keys = [&](int depth, Json::parse_event_t event,
                                                Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto key = parsed.get<std::string>();
      if (!seen_keys.insert(key).second && !repeated) repeated = key;
    }
    return true;
  };
  Json doc = Json::parse(json_text.begin(), json_text.end(), note_keys, false);
  if (doc.is_discarded()) return std::unexpected(std::string("the window settings are not JSON"));
  if (!doc.is_object()) return std::unexpected(std::string("the window settings are no object"));
  if (repeated) return std::unexpected("duplicate field `" + *repeated + "`");

  WindowConfig config;
  std::set<const Field*> given;
  for (const auto& [key, value] : doc.items()) {
    const Field* field = field_for(key);
    if (!field) return std::unexpected("unknown field `" + key + "`");
    // "minWidth" and "min-width" are the same field.
    if (!given.insert(field).second) {
      return std::unexpected("duplicate field `" + std::string(field->name) + "`");
    }
    if (auto r = field->reader(value, config); !r) return std::unexpected(r.error());
  }
  if (auto r = one_of("theme", config.theme, {"light", "dark"}); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = one_of("backgroundThrottling", config.backgroundThrottling,
                      {"disabled", "suspend", "throttle"});
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = one_of("scrollBarStyle", config.scrollBarStyle, {"default", "fluentOverlay"}); !r) {
    return std::unexpected(r.error());
  }
  return config;
}

}  // namespace velmo::config
