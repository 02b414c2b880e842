// The desktop's dark or light style, read from the settings portal and followed while the
// program runs. WebKitGTK answers the pages' `prefers-color-scheme` from GTK's
// "gtk-application-prefer-dark-theme" setting (and the theme's name) and watches it for
// changes, so that one setting carries the style to the pages and to the window's own widgets.

#include <cstdint>
#include <optional>

#include "platform/desktop/style_choice.h"
#include "platform/gtk/app_core.h"
#include "platform/gtk/dbus_registration.h"
#include "platform/gtk/gobject_ref.h"

namespace orvel {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";

// The portal's value, however many variants it comes wrapped in: ReadOne gives one, the older
// Read two.
std::optional<std::uint32_t> color_scheme_of(GVariant* value) {
  GVariantPtr held(g_variant_ref(value));
  while (g_variant_is_of_type(held.get(), G_VARIANT_TYPE_VARIANT)) {
    held.reset(g_variant_get_variant(held.get()));
  }
  if (!g_variant_is_of_type(held.get(), G_VARIANT_TYPE_UINT32)) {
    return std::nullopt;
  }
  return g_variant_get_uint32(held.get());
}

void apply_style(StyleChoice choice) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) {
    return;
  }
  switch (choice) {
    case StyleChoice::Dark:
    case StyleChoice::Light:
      g_object_set(settings, kPreferDark, choice == StyleChoice::Dark ? TRUE : FALSE, nullptr);
      break;
    case StyleChoice::ToolkitOwn:
      // Undoes this program's own value, so GTK's configuration holds again.
      gtk_settings_reset_property(settings, kPreferDark);
      break;
  }
}

// Applies the answer of ReadOne or Read, a tuple of the one value.
void apply_reply(GVariant* reply) {
  GVariantPtr value(g_variant_get_child_value(reply, 0));
  apply_style(style_choice(color_scheme_of(value.get())));
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* parameters, gpointer) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) {
    return;
  }
  const char* name_space = nullptr;
  const char* key = nullptr;
  GVariant* raw = nullptr;
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &raw);
  GVariantPtr value(raw);
  if (g_strcmp0(name_space, kAppearanceNamespace) == 0 && g_strcmp0(key, kColorSchemeKey) == 0) {
    apply_style(style_choice(color_scheme_of(value.get())));
  }
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
  if (reply) {
    apply_reply(reply.get());
  }
  // No portal, or none that knows the setting: GTK's own setting stands, and nothing is said.
}

void on_read_one(GObject* source, GAsyncResult* result, gpointer) {
  auto* connection = G_DBUS_CONNECTION(source);
  GErrorSlot error;
  GVariantPtr reply(g_dbus_connection_call_finish(connection, result, error.out()));
  if (reply) {
    apply_reply(reply.get());
    return;
  }
  // Portals of the first version of the interface only have Read.
  if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
    g_dbus_connection_call(connection, kPortalName, kPortalPath, kSettingsInterface, "Read",
                           g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read,
                           nullptr);
  }
}

}  // namespace

void follow_desktop_style(AppCore& core) {
  GDBusConnection* connection = g_application_get_dbus_connection(G_APPLICATION(core.gtk_app));
  if (connection == nullptr) {
    return;
  }
  // Watching first: a change made while the question is on its way is then not missed. The
  // subscription lasts as long as the core.
  core.desktop_style_changes =
      subscribe_signal(connection, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath,
                       kAppearanceNamespace, on_setting_changed);
  // Only asked, never waited for: the page starts loading meanwhile, and the answer changes
  // the style of whatever is shown by then.
  g_dbus_connection_call(connection, kPortalName, kPortalPath, kSettingsInterface, "ReadOne",
                         g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read_one,
                         nullptr);
}

}  // namespace orvel
