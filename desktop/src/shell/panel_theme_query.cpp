/*
 * Asks the desktop for its colour preference from two sources in turn and leaves the verdict to
 * light_panel. The settings portal comes first, and the GNOME setting is read only when the
 * portal's number does not settle the matter. Nothing is cached between calls.
 */
#include "shell/panel_theme_query.h"

#include <optional>
#include <string>

#include "logic/panel_theme.h"

namespace tovra::shell {
namespace {

// Applies to one bus call, not to the whole query.
constexpr int kPortalTimeoutMs = 500;

// The portal's "color-scheme": ReadOne answers (v), the older Read answers (v) holding a v.
std::optional<uint32_t> portal_scheme(GDBusConnection* bus) {
  if (!bus) return std::nullopt;
  // A failed call, for instance to a portal without ReadOne, moves on to the next method; the
  // first answer ends the loop even when its type is unexpected.
  for (const char* method : {"ReadOne", "Read"}) {
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", method,
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, nullptr);
    if (!answer) continue;
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    g_variant_unref(answer);
    // Peels off however many variant layers remain: none after ReadOne, one after Read. Each inner
    // value is a new reference, so the outer one is released at every step.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(value);
      g_variant_unref(value);
      value = inner;
    }
    std::optional<uint32_t> scheme;
    // Reading another type as uint32 would be a GLib error, so such an answer counts as none.
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
      scheme = g_variant_get_uint32(value);
    }
    if (value) g_variant_unref(value);
    return scheme;
  }
  return std::nullopt;
}

// The GNOME interface setting, only when its schema and key are installed (GSettings aborts on
// an unknown schema or key).
std::optional<std::string> interface_setting() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return std::nullopt;
  std::optional<std::string> text;
  // The schema can be installed in a version that lacks this key, so finding the schema is not
  // enough.
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    gchar* value = g_settings_get_string(settings, "color-scheme");
    if (value) text = value;
    g_free(value);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return text;
}

}  // namespace

bool query_light_theme(GDBusConnection* bus) {
  std::optional<uint32_t> scheme = portal_scheme(bus);
  // An empty optional equals neither number, so no answer, 0 and any other value all go on to the
  // setting.
  if (scheme == 1u || scheme == 2u) return light_panel(scheme, std::nullopt);
  std::optional<std::string> setting = interface_setting();
  // The view points into the local string, which outlives the call.
  return light_panel(scheme, setting ? std::optional<std::string_view>(*setting) : std::nullopt);
}

}  // namespace tovra::shell
