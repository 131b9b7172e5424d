#include "theme_manager/theme_manager.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "content/web_db.h"
#include "log/shell_log.h"
#include "util/emit_util.h"
#include "webshell/app.h"

namespace tavelin::theme {

namespace {

constexpr char kLogFile[] = "theme_manager";
constexpr char kStoreKey[] = "theme_setting";
constexpr char kChangedEvent[] = "bridge_api://tavelin_theme_setting_changed";
// How long the settings portal may take to answer.
constexpr int kPortalTimeoutMs = 500;

const char* ThemeDebug(webshell::Theme theme) {
  return theme == webshell::Theme::kDark ? "Ok(Dark)" : "Ok(Light)";
}

// The portal's "color-scheme": 1 prefers dark, 2 light, 0 no preference.
// Where a desktop setting could not be had: the source itself, or only the
// value in it.
enum class Missing { kSource, kValue };

std::optional<bool> PortalPrefersDark(Missing* missing) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    *missing = Missing::kSource;
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs,
      nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    // No portal on the bus, or it does not know the key.
    const bool no_portal =
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    *missing = no_portal ? Missing::kSource : Missing::kValue;
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<bool> dark;
  GVariant* outer = nullptr;
  g_variant_get(reply, "(v)", &outer);
  // The value may come wrapped in one more variant.
  GVariant* value = outer;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT))
    value = g_variant_get_variant(outer);
  else if (value)
    g_variant_ref(value);
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
    dark = g_variant_get_uint32(value) == 1;
  if (value)
    g_variant_unref(value);
  if (outer)
    g_variant_unref(outer);
  g_variant_unref(reply);
  if (!dark)
    *missing = Missing::kValue;
  return dark;
}

std::optional<bool> GSettingsPrefersDark(Missing* missing) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) {
    *missing = Missing::kSource;
    return std::nullopt;
  }
  GSettingsSchema* schema = g_settings_schema_source_lookup(
      source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) {
    *missing = Missing::kSource;
    return std::nullopt;
  }
  const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  if (!has_key) {
    *missing = Missing::kValue;
    return std::nullopt;
  }
  GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  gchar* scheme = g_settings_get_string(settings, "color-scheme");
  const bool dark = scheme != nullptr && std::string(scheme) == "prefer-dark";
  g_free(scheme);
  g_object_unref(settings);
  return dark;
}

}  // namespace

const char* ToText(ThemeSetting setting) {
  switch (setting) {
    case ThemeSetting::kLight:
      return "light";
    case ThemeSetting::kDark:
      return "dark";
    case ThemeSetting::kSystem:
      break;
  }
  return "system";
}

const char* ToDebug(ThemeSetting setting) {
  switch (setting) {
    case ThemeSetting::kLight:
      return "Light";
    case ThemeSetting::kDark:
      return "Dark";
    case ThemeSetting::kSystem:
      break;
  }
  return "System";
}

std::optional<ThemeSetting> ThemeSettingFromText(std::string_view text) {
  if (text == "system")
    return ThemeSetting::kSystem;
  if (text == "light")
    return ThemeSetting::kLight;
  if (text == "dark")
    return ThemeSetting::kDark;
  return std::nullopt;
}

ThemeSetting theme_setting_from_stored(const ShellResult<std::string>& stored) {
  ThemeSetting setting = ThemeSetting::kSystem;
  if (stored && stored.value() != "system") {
    if (std::optional<ThemeSetting> read = ThemeSettingFromText(stored.value()))
      setting = *read;
  }
  log::shell_log(log::kInfo, kLogFile,
                 std::string("initial theme setting: ") + ToDebug(setting));
  return setting;
}

ThemeSetting load_theme_setting() {
  return theme_setting_from_stored(content::global_kv_get(kStoreKey));
}

std::optional<bool> desktop_uses_light_theme(std::string* error) {
  Missing portal_missing = Missing::kSource;
  if (std::optional<bool> portal = PortalPrefersDark(&portal_missing))
    return !*portal;
  Missing settings_missing = Missing::kSource;
  if (std::optional<bool> settings = GSettingsPrefersDark(&settings_missing))
    return !*settings;
  // The texts support knows from the other desktops: no settings store at
  // all, or one without the value.
  if (error) {
    *error =
        portal_missing == Missing::kValue || settings_missing == Missing::kValue
            ? "Failed to query registry value"
            : "Failed to open registry key";
  }
  return std::nullopt;
}

bool desktop_prefers_dark() {
  return !desktop_uses_light_theme(nullptr).value_or(true);
}

void apply_theme_to_toolkit(ThemeSetting setting) {
  const bool dark =
      setting == ThemeSetting::kDark ||
      (setting == ThemeSetting::kSystem && desktop_prefers_dark());
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

base::json::JsonValue get_theme_setting(
    util::PoisonedLock<ThemeSetting>& setting) {
  const ThemeSetting current = *setting.lock_ignoring_poison();
  return build_result_json(0, "", base::json::JsonValue(ToText(current)));
}

base::json::JsonValue apply_theme_setting(
    webshell::App& app,
    util::PoisonedLock<ThemeSetting>& setting,
    ThemeSetting wanted) {
  const base::json::JsonValue answer =
      build_result_json(0, "", base::json::JsonValue(base::json::kJsonObject));
  {
    // Let go before the toolkit hears of the change: it tells every window
    // at once, and their handlers read the setting on this very thread.
    auto current = setting.lock_ignoring_poison();
    if (*current == wanted) {
      log::shell_log(
          log::kWarn, kLogFile,
          std::string("theme setting not changed, still: ") + ToDebug(wanted));
      return answer;
    }
    *current = wanted;
  }
  log::shell_log(log::kInfo, kLogFile,
                 std::string("new theme setting: ") + ToDebug(wanted));
  (void)content::global_kv_set(kStoreKey, ToText(wanted));

  std::map<std::string, webshell::Theme> before;
  for (const auto& window : app.Windows())
    before[window->label()] = window->GetTheme();
  apply_theme_to_toolkit(wanted);
  for (const auto& window : app.Windows()) {
    const std::string label = window->label();
    auto old = before.find(label);
    log::shell_log(log::kInfo, kLogFile,
                   "window[" + label + "] old theme: " +
                       (old == before.end() ? std::string("Err(not open)")
                                            : ThemeDebug(old->second)) +
                       " new theme: " + ThemeDebug(window->GetTheme()) +
                       " ret: Ok(())");
  }
  util::emit_to_global_event(kChangedEvent,
                             base::json::JsonValue(ToText(wanted)));
  return answer;
}

}  // namespace tavelin::theme
