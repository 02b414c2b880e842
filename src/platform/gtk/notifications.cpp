#include "platform/desktop/notification_poster.h"
#include "platform/gtk/app_core.h"
#include "platform/gtk/gobject_ref.h"

namespace orvel {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
// GDBus's own default: a slow server is waited for, a hung one gives up in the end.
constexpr int kCallTimeoutMs = 25000;

// The freedesktop notification server on the session bus. The worker thread runs the replies
// of its calls in a main context of its own, so a server that hangs holds up only the worker.
class DbusTransport final : public NotificationTransport {
 public:
  DbusTransport(std::string app_name, std::string desktop_entry)
      : app_name_(std::move(app_name)),
        desktop_entry_(std::move(desktop_entry)),
        context_(g_main_context_new()) {}

  ~DbusTransport() override = default;

  DbusTransport(const DbusTransport&) = delete;
  DbusTransport& operator=(const DbusTransport&) = delete;

  std::optional<std::vector<std::string>> capabilities() override {
    GDBusConnection* bus = connection();
    if (bus == nullptr) {
      return std::nullopt;
    }
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, kBusName, kObjectPath, kBusName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    if (!reply) {
      return std::nullopt;
    }
    std::vector<std::string> names;
    GVariantIter* raw_iter = nullptr;
    g_variant_get(reply.get(), "(as)", &raw_iter);
    GVariantIterPtr iter(raw_iter);
    const char* name = nullptr;
    while (g_variant_iter_next(iter.get(), "&s", &name)) {
      names.emplace_back(name);
    }
    return names;
  }

  void start_post(const Notification& notification, const std::string& body,
                  std::function<void()> done) override {
    GDBusConnection* bus = connection();
    if (bus == nullptr) {
      done();  // no session bus: dropped, as any posting failure is
      return;
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(desktop_entry_.c_str()));
    if (notification.sound && !notification.sound->empty()) {
      g_variant_builder_add(&hints, "{sv}", "sound-name",
                            g_variant_new_string(notification.sound->c_str()));
    } else {
      g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, desktop_entry_.c_str(),
                      notification.title.c_str(), body.c_str(), &actions, &hints, -1);
    // The reply is dispatched in the main context that is the thread's default now.
    auto* boxed = new std::function<void()>(std::move(done));
    g_dbus_connection_call(
        bus, kBusName, kObjectPath, kBusName, "Notify", parameters, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void()>> finished(
              static_cast<std::function<void()>*>(data));
          // Only that the call ended matters; the notification's id is not kept.
          GVariantPtr reply(
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
          (*finished)();
        },
        boxed);
  }

  void wait() override { g_main_context_iteration(context_.get(), TRUE); }

  void wake() override { g_main_context_wakeup(context_.get()); }

 private:
  // The worker's context becomes its thread default at its first call, and the session bus
  // is looked up until it is found.
  GDBusConnection* connection() {
    if (!context_pushed_) {
      g_main_context_push_thread_default(context_.get());
      context_pushed_ = true;
    }
    if (!bus_) {
      bus_ =
          GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    }
    return bus_.get();
  }

  std::string app_name_;
  std::string desktop_entry_;
  GMainContextPtr context_;
  bool context_pushed_ = false;
  GObjectRef<GDBusConnection> bus_;
};

}  // namespace

void enqueue_notification(const Notification& notification, const std::string& app_name,
                          const std::string& desktop_entry) {
  // One poster for the life of the process; the process exits without tearing it down.
  static NotificationPoster* poster =
      new NotificationPoster(std::make_unique<DbusTransport>(app_name, desktop_entry));
  poster->post(notification);
}

}  // namespace orvel
