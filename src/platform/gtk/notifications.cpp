// The notification service on the session bus: posts, replaces and withdraws the program's
// notifications at the desktop's server, and reports what the server says about them.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "config/embedded_config.h"
#include "platform/desktop/notification_poster.h"
#include "platform/gtk/app_core.h"
#include "platform/gtk/dbus_registration.h"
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

// Runs `work` once on the main loop, from any thread.
void on_main_loop(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        run_without_unwinding(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool is_gone_error(const GError* error) {
  return error != nullptr && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
}

// The program's own calls to a server by its unique name, until they go out.
std::mutex own_calls_mutex;
std::set<GDBusMessage*> own_calls;

void mark_own_call(GDBusMessage* message) {
  std::lock_guard lock(own_calls_mutex);
  own_calls.insert(message);
}

// The freedesktop notification server on the session bus. The worker thread runs the replies
// of its calls in a main context of its own, so a server that hangs holds up only the worker.
// Each answer is handed to the main thread with the unique name of the server that gave it.
class DbusTransport final : public NotificationTransport {
 public:
  using Answered =
      std::function<void(const Notification& notification, std::uint32_t id, std::string server)>;

  DbusTransport(std::string app_name, std::string desktop_entry, Answered answered)
      : app_name_(std::move(app_name)),
        desktop_entry_(std::move(desktop_entry)),
        answered_(std::move(answered)),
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
      answered_(notification, 0, {});
      done();
      return;
    }
    send(bus, std::make_unique<Pending>(Pending{notification, body, std::move(done)}));
  }

  void wait() override { g_main_context_iteration(context_.get(), TRUE); }

  void wake() override { g_main_context_wakeup(context_.get()); }

 private:
  struct Pending {
    Notification notification;
    std::string body;
    std::function<void()> done;
  };

  GVariant* notify_parameters(const Pending& pending) const {
    const Notification& notification = pending.notification;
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
    return g_variant_new("(susssasa{sv}i)", app_name_.c_str(), notification.replaces_id,
                         desktop_entry_.c_str(), notification.title.c_str(), pending.body.c_str(),
                         &actions, &hints, -1);
  }

  // A replacement goes to the very server that gave the id it replaces, by its unique name;
  // every other notification to whoever owns the desktop's notification name. The answer's
  // sender is the server that now shows it. The reply is dispatched in the main context that
  // is the thread's default now.
  void send(GDBusConnection* bus, std::unique_ptr<Pending> pending) {
    const Notification& notification = pending->notification;
    const bool replacing = notification.replaces_id != 0 && !notification.replaces_server.empty();
    if (!replacing) {
      pending->notification.replaces_id = 0;
    }
    const char* destination = replacing ? notification.replaces_server.c_str() : kBusName;
    auto message = GObjectRef<GDBusMessage>::adopt(
        g_dbus_message_new_method_call(destination, kObjectPath, kBusName, "Notify"));
    g_dbus_message_set_body(message.get(), notify_parameters(*pending));
    if (replacing) {
      mark_own_call(message.get());
    }
    struct Sent {
      DbusTransport* self;
      GObjectRef<GDBusConnection> bus;
      std::unique_ptr<Pending> pending;
      GObjectRef<GDBusMessage> message;  // held, so that no other message takes its address
    };
    auto* sent = new Sent{this, GObjectRef<GDBusConnection>::ref(bus), std::move(pending),
                          GObjectRef<GDBusMessage>::ref(message.get())};
    g_dbus_connection_send_message_with_reply(
        bus, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Sent> finished(static_cast<Sent*>(data));
          (void)take_own_notification_call(finished->message.get());
          GError* raw_error = nullptr;
          auto reply =
              GObjectRef<GDBusMessage>::adopt(g_dbus_connection_send_message_with_reply_finish(
                  G_DBUS_CONNECTION(source), result, &raw_error));
          if (reply && g_dbus_message_to_gerror(reply.get(), &raw_error)) {
            reply.reset();
          }
          GErrorPtr error(raw_error);
          Pending& job = *finished->pending;
          if (!reply && job.notification.replaces_id != 0 && is_gone_error(error.get())) {
            // The server that showed the one replaced has left: a new notification, for
            // whoever serves now.
            job.notification.replaces_server.clear();
            finished->self->send(finished->bus.get(), std::move(finished->pending));
            return;
          }
          std::uint32_t id = 0;
          std::string server;
          GVariant* body = reply ? g_dbus_message_get_body(reply.get()) : nullptr;
          if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
            g_variant_get(body, "(u)", &id);
            const char* sender = g_dbus_message_get_sender(reply.get());
            server = sender != nullptr ? sender : "";
          }
          finished->self->answered_(job.notification, id, std::move(server));
          job.done();
        },
        sent);
  }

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
  Answered answered_;
  GMainContextPtr context_;
  bool context_pushed_ = false;
  GObjectRef<GDBusConnection> bus_;
};

void report(AppCore& core, const NotificationEvent& event) {
  if (core.notification_handler) {
    auto handler = core.notification_handler;
    run_without_unwinding([&] { handler(event); });
  }
}

// The server's signals, on the main thread. A server may send them to every client, and any
// client may send a signal of the same name, so only those from the server that gave the id,
// about one of the program's own notifications, go on.
void on_server_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* signal, GVariant* parameters, gpointer data) {
  const std::shared_ptr<AppCore> core = Carried<std::weak_ptr<AppCore>>::of(data).lock();
  if (!core) {
    return;
  }
  NotificationEvent event;
  std::uint32_t id = 0;
  if (std::strcmp(signal, "ActionInvoked") == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const char* key = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &key);
    if (std::strcmp(key, kDefaultAction) != 0) {
      return;
    }
    event.kind = NotificationEventKind::Clicked;
  } else if (std::strcmp(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    event.kind = NotificationEventKind::Closed;
  } else if (std::strcmp(signal, "ActivationToken") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const char* token = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &token);
    event.kind = NotificationEventKind::ActivationToken;
    event.activation_token = token;
  } else {
    return;
  }
  const std::optional<std::uint32_t> number =
      core->notification_ids.number_of(sender != nullptr ? sender : "", id);
  if (!number) {
    return;
  }
  event.id = *number;
  // A notification posted for the service worker keeps its token for the click itself.
  if (!take_engine_notification_event(event)) {
    return;
  }
  if (event.kind == NotificationEventKind::Closed) {
    core->notification_ids.forget(*number);
  }
  report(*core, event);
}

// The bus's report that the desktop's notification name changed hands. A server that lost it
// (it ended, restarted, or another took the name) shows the program's notifications no more,
// and a new one counts its ids afresh: what the old one showed is reported closed, as a
// dismissal would be.
void on_server_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) {
    return;
  }
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (std::strcmp(name, kBusName) != 0 || old_owner[0] == '\0') {
    return;
  }
  const std::shared_ptr<AppCore> core = Carried<std::weak_ptr<AppCore>>::of(data).lock();
  if (!core) {
    return;
  }
  for (std::uint32_t number : core->notification_ids.server_gone(old_owner)) {
    NotificationEvent event{NotificationEventKind::Closed, number, {}};
    (void)take_engine_notification_event(event);
    report(*core, event);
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
  if (!core.notification_signals.empty()) {
    return;
  }
  GDBusConnection* bus = main_thread_bus();
  if (bus == nullptr) {
    return;  // asked again with the next notification
  }
  // Any sender: each signal is matched by the server's unique name together with the id.
  // The subscriptions go with the core.
  core.notification_signals.push_back(subscribe_signal(bus, nullptr, kBusName, nullptr, kObjectPath,
                                                       nullptr, on_server_signal,
                                                       core.weak_from_this()));
  core.notification_signals.push_back(subscribe_signal(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", kBusName, on_server_owner_changed, core.weak_from_this()));
}

void withdraw_notification(AppCore& core, std::uint32_t number) {
  GDBusConnection* bus = main_thread_bus();
  const std::optional<NotificationIds::ServerId> shown = core.notification_ids.find(number);
  if (bus == nullptr || !shown) {
    return;  // not one the server that shows it still has
  }
  // To the server that gave the id alone: a successor may have given the same id to another
  // program's notification.
  auto message = GObjectRef<GDBusMessage>::adopt(g_dbus_message_new_method_call(
      shown->server.c_str(), kObjectPath, kBusName, "CloseNotification"));
  g_dbus_message_set_body(message.get(), g_variant_new("(u)", shown->id));
  mark_own_call(message.get());
  // The message is held until its answer, so that no other message takes its address while
  // it is marked.
  GDBusMessage* sent = message.release();
  g_dbus_connection_send_message_with_reply(
      bus, sent, G_DBUS_SEND_MESSAGE_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto held = GObjectRef<GDBusMessage>::adopt(static_cast<GDBusMessage*>(data));
        (void)take_own_notification_call(held.get());
        auto reply =
            GObjectRef<GDBusMessage>::adopt(g_dbus_connection_send_message_with_reply_finish(
                G_DBUS_CONNECTION(source), result, nullptr));
      },
      sent);
}

bool take_own_notification_call(GDBusMessage* message) {
  std::lock_guard lock(own_calls_mutex);
  return own_calls.erase(message) != 0;
}

void enqueue_notification(const std::shared_ptr<AppCore>& core, Notification notification) {
  // The page names what it replaces by the program's number; the server knows its own id.
  notification.replaces_server.clear();
  if (const std::optional<NotificationIds::ServerId> replaced =
          core->notification_ids.find(notification.replaces_id)) {
    notification.replaces_id = replaced->id;
    notification.replaces_server = replaced->server;
  } else {
    notification.replaces_id = 0;
  }
  // One poster for the life of the process, as the core's; the process exits without tearing
  // either down.
  static NotificationPoster* poster = new NotificationPoster(std::make_unique<DbusTransport>(
      core->config->product_name, core->config->identifier,
      [core](const Notification& posted, std::uint32_t id, std::string server) {
        on_main_loop([core, told = posted.posted, id, server = std::move(server)] {
          const std::uint32_t number = core->notification_ids.answered(server, id);
          if (told) {
            told(number);
          }
        });
      }));
  poster->post(std::move(notification));
}

}  // namespace orvel
