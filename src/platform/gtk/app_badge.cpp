// The application badge on the session bus: announces what desktop/launcher_entry decides as
// the launcher entry's signal, and tells the badge hooks of each change.

#include "platform/desktop/launcher_entry.h"

#include "config/embedded_config.h"
#include "platform/gtk/app_core.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/toolkit/no_unwind.h"

namespace orvel {
namespace {

// The application's own session bus connection: there from registration on, and nothing to
// connect (or to wait for) when the session has no bus. Kept from the first update on, so
// that the clearing at exit still has it.
GDBusConnection* session_bus(AppCore& core) {
  if (!core.launcher_entry_bus && core.gtk_app != nullptr &&
      g_application_get_is_registered(G_APPLICATION(core.gtk_app))) {
    core.launcher_entry_bus = GObjectRef<GDBusConnection>::ref(
        g_application_get_dbus_connection(G_APPLICATION(core.gtk_app)));
  }
  return core.launcher_entry_bus.get();
}

// Broadcasts one launcher-entry update. Emitting only queues the message; it leaves on the
// connection's own thread.
bool announce(AppCore& core, const LauncherEntryProperties& properties) {
  GDBusConnection* bus = session_bus(core);
  if (bus == nullptr) {
    return false;
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "count", g_variant_new_int64(properties.count));
  g_variant_builder_add(&builder, "{sv}", "count-visible",
                        g_variant_new_boolean(properties.count_visible ? TRUE : FALSE));
  g_variant_builder_add(&builder, "{sv}", "urgent",
                        g_variant_new_boolean(properties.urgent ? TRUE : FALSE));
  const std::string uri = launcher_entry_app_uri(core.config->identifier);
  const std::string path = launcher_entry_object_path(core.config->identifier);
  // A bus that has gone away only means no dock hears of it.
  return g_dbus_connection_emit_signal(
             bus, nullptr, path.c_str(), LAUNCHER_ENTRY_INTERFACE, LAUNCHER_ENTRY_SIGNAL,
             g_variant_new("(sa{sv})", uri.c_str(), &builder), nullptr) != FALSE;
}

}  // namespace

void AppHandle::set_app_badge(const AppBadge& badge) const {
  run_on_main([core = core_, badge] {
    const std::optional<LauncherEntryProperties> change = core->launcher_entry.show(badge);
    if (!change) {
      return;
    }
    announce(*core, *change);
    // Hooks may be added while one runs; iterate over a copy.
    auto hooks = core->app_badge_hooks;
    for (auto& hook : hooks) {
      run_without_unwinding([&] { hook(badge); });
    }
  });
}

void AppHandle::on_app_badge_changed(std::function<void(const AppBadge&)> hook) const {
  run_on_main([core = core_, hook = std::move(hook)] { core->app_badge_hooks.push_back(hook); });
}

void clear_app_badge_at_exit(AppCore& core) {
  const std::optional<LauncherEntryProperties> clear = core.launcher_entry.clear_at_exit();
  if (!clear || !announce(core, *clear)) {
    return;
  }
  if (GDBusConnection* bus = session_bus(core)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
}

}  // namespace orvel
