#include <mutex>

#include "platform/gtk/app_core.h"

namespace orvel {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";

// Whether the server reads the body as markup; asked once per process.
bool server_reads_markup(GDBusConnection* bus) {
  static std::once_flag once;
  static bool markup = false;
  std::call_once(once, [bus] {
    GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kBusName,
                                                  "GetCapabilities", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, nullptr);
    if (reply == nullptr) {
      return;
    }
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const char* capability = nullptr;
    while (g_variant_iter_loop(iter, "&s", &capability)) {
      if (g_strcmp0(capability, "body-markup") == 0) {
        markup = true;
      }
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
  });
  return markup;
}

}  // namespace

void post_notification_now(const Notification& notification, const std::string& app_name,
                           const std::string& desktop_entry) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    return;  // no session bus: the notification is dropped, as any posting failure is
  }
  std::string body = notification.body;
  if (server_reads_markup(bus)) {
    // Page text must show as written, never as markup the server interprets.
    char* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    body = escaped;
    g_free(escaped);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(desktop_entry.c_str()));
  if (notification.sound && !notification.sound->empty()) {
    g_variant_builder_add(&hints, "{sv}", "sound-name",
                          g_variant_new_string(notification.sound->c_str()));
  } else {
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u,
                                       desktop_entry.c_str(), notification.title.c_str(),
                                       body.c_str(), &actions, &hints, -1);
  GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kBusName, "Notify",
                                                parameters, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply != nullptr) {
    g_variant_unref(reply);
  }
  g_object_unref(bus);
}

}  // namespace orvel
