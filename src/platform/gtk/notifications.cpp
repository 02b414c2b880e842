#include <algorithm>
#include <cstring>

#include "platform/desktop/notification_poster.h"
#include "platform/gtk/app_core.h"
#include "platform/gtk/engine_notifications.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/toolkit/no_unwind.h"

namespace orvel {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
// GDBus's own default: a slow server is waited for, a hung one gives up in the end.
constexpr int kCallTimeoutMs = 25000;
// The action a server invokes when the notification itself is clicked. Servers show no button
// for it, so its label is never seen.
constexpr const char* kDefaultAction = "default";
// The ids of the program's own notifications kept for telling its signals apart from those
// about other programs' notifications; a server keeps far fewer on screen.
constexpr std::size_t kOwnIdsLimit = 256;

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
      // No session bus: dropped, as any posting failure is.
      if (notification.posted) {
        run_without_unwinding([&] { notification.posted(0); });
      }
      done();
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
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", "");
    GVariant* parameters = g_variant_new(
        "(susssasa{sv}i)", app_name_.c_str(), notification.replaces_id, desktop_entry_.c_str(),
        notification.title.c_str(), body.c_str(), &actions, &hints, -1);
    // The reply is dispatched in the main context that is the thread's default now.
    struct Pending {
      std::function<void()> done;
      std::function<void(std::uint32_t)> posted;
    };
    auto* pending = new Pending{std::move(done), notification.posted};
    g_dbus_connection_call(
        bus, kBusName, kObjectPath, kBusName, "Notify", parameters, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> finished(static_cast<Pending*>(data));
          GVariantPtr reply(
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
          std::uint32_t id = 0;
          if (reply) {
            g_variant_get(reply.get(), "(u)", &id);
          }
          if (finished->posted) {
            run_without_unwinding([&] { finished->posted(id); });
          }
          finished->done();
        },
        pending);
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

bool is_own(const AppCore& core, std::uint32_t id) {
  return std::find(core.own_notifications.begin(), core.own_notifications.end(), id) !=
         core.own_notifications.end();
}

void forget_own(AppCore& core, std::uint32_t id) { std::erase(core.own_notifications, id); }

// The server's signals, on the main thread. A server may send them to every client, so only
// those about the program's own notifications go on.
void on_server_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* signal, GVariant* parameters, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  NotificationEvent event;
  if (std::strcmp(signal, "ActionInvoked") == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const char* key = nullptr;
    g_variant_get(parameters, "(u&s)", &event.id, &key);
    if (std::strcmp(key, kDefaultAction) != 0) {
      return;
    }
    event.kind = NotificationEventKind::Clicked;
  } else if (std::strcmp(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &event.id, &reason);
    event.kind = NotificationEventKind::Closed;
  } else if (std::strcmp(signal, "ActivationToken") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const char* token = nullptr;
    g_variant_get(parameters, "(u&s)", &event.id, &token);
    event.kind = NotificationEventKind::ActivationToken;
    event.activation_token = token;
  } else {
    return;
  }
  if (!is_own(*core, event.id)) {
    return;
  }
  // A notification posted for the service worker keeps its token for the click itself.
  if (!take_engine_notification_event(event)) {
    return;
  }
  if (event.kind == NotificationEventKind::Closed) {
    forget_own(*core, event.id);
  }
  if (core->notification_handler) {
    auto handler = core->notification_handler;
    run_without_unwinding([&] { handler(event); });
  }
}

GDBusConnection* main_thread_bus() {
  // The process's one session bus connection; its signals are dispatched in the context that
  // is the thread's default when subscribing, here the main loop's.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

}  // namespace

void watch_notification_signals(AppCore& core) {
  if (core.notification_signals_watched) {
    return;
  }
  GDBusConnection* bus = main_thread_bus();
  if (bus == nullptr) {
    return;  // asked again with the next notification
  }
  core.notification_signals_watched = true;
  // The core lives until the process exits, as the subscription does.
  g_dbus_connection_signal_subscribe(bus, kBusName, kBusName, nullptr, kObjectPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_server_signal, &core, nullptr);
}

void note_own_notification(AppCore& core, std::uint32_t id) {
  if (is_own(core, id)) {
    return;  // the server kept the id of a notification this one replaced
  }
  if (core.own_notifications.size() >= kOwnIdsLimit) {
    core.own_notifications.pop_front();
  }
  core.own_notifications.push_back(id);
}

void withdraw_notification(std::uint32_t id) {
  GDBusConnection* bus = main_thread_bus();
  if (bus == nullptr || id == 0) {
    return;
  }
  g_dbus_connection_call(bus, kBusName, kObjectPath, kBusName, "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                         nullptr, nullptr, nullptr);
}

void enqueue_notification(const Notification& notification, const std::string& app_name,
                          const std::string& desktop_entry) {
  // One poster for the life of the process; the process exits without tearing it down.
  static NotificationPoster* poster =
      new NotificationPoster(std::make_unique<DbusTransport>(app_name, desktop_entry));
  poster->post(notification);
}

}  // namespace orvel
