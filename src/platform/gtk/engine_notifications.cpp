// Notifications of the application's service worker. The engine shows a worker's notification
// only for an origin it was given permission for, and then calls the desktop's notification
// server itself, on the process's shared session bus connection, without telling the program:
// under its own name, with a capability query that gives up after a few milliseconds (and with
// it every notification of the process), and with no way back to the window on a click.
//
// So the program takes those calls over. The engine addresses the server by the server's unique
// name, while the program's own calls name the well-known one; a filter on the connection
// readdresses the engine's calls to the program itself, which serves the Notifications
// interface on the same connection: it answers the capability query at once, posts each
// notification through the program's own notification service and answers with the server's
// id, and withdraws what the engine closes. The server's signals about that id still reach the
// engine, which fires the worker's notificationclick and notificationclose, and reach the
// program, for which the notification is one of its own.

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "config/embedded_config.h"
#include "dbus/org.freedesktop.Notifications.h"
#include "platform/gtk/app_core.h"
#include "platform/gtk/dbus_interface.h"
#include "platform/gtk/dbus_registration.h"
#include "platform/gtk/engine_notifications.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/webview/frame_notification_guard.h"

namespace orvel {

struct EngineNotifications {
  std::shared_ptr<AppCore> core;
  std::string origin;
  bool started = false;
  GObjectRef<GDBusConnection> bus;  // the process's shared session bus connection
  // Readdresses the engine's calls to the connection's own unique name.
  ConnectionFilter readdressing;
  // Main thread: the ids of the notifications posted for the engine, and the activation tokens
  // the server sent for them.
  std::set<std::uint32_t> ids;
  std::map<std::uint32_t, std::string> tokens;
};

namespace {

constexpr const char* kWellKnownName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// What the engine is told the server offers: the text and a default action, so that it sends
// both; the program decides the rest of the notification itself.
constexpr const char* kCapabilities[] = {"actions", "body"};
// Ids and tokens kept at most; a server keeps far fewer notifications on screen.
constexpr std::size_t kKeptLimit = 256;

// Lives until the process exits; the served object holds it weakly.
const std::shared_ptr<EngineNotifications>& engine_state() {
  static const auto* state =
      new std::shared_ptr<EngineNotifications>(std::make_shared<EngineNotifications>());
  return *state;
}

EngineNotifications& engine() { return *engine_state(); }

// On the connection's worker thread, for every message in and out. The engine's calls to the
// server's unique name go to the program instead; everything else passes as it is, the
// program's own calls to a server by its unique name among them.
GDBusMessage* readdress_engine_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                     gpointer data) {
  const std::string* own_name = &Carried<std::string>::of(data);
  if (incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), kInterface) != 0) {
    return message;
  }
  const char* destination = g_dbus_message_get_destination(message);
  if (destination == nullptr || destination[0] != ':' || *own_name == destination ||
      take_own_notification_call(message)) {
    return message;
  }
  GDBusMessage* readdressed = g_dbus_message_copy(message, nullptr);
  g_object_unref(message);
  if (readdressed == nullptr) {
    return nullptr;
  }
  g_dbus_message_set_destination(readdressed, own_name->c_str());
  return readdressed;
}

// The engine names its notifications by the server's ids; the program by numbers of its own
// (NotificationIds). Main thread.
std::optional<std::uint32_t> number_for_engine_id(std::uint32_t id) {
  EngineNotifications& state = engine();
  for (std::uint32_t number : state.ids) {
    const std::optional<NotificationIds::ServerId> shown =
        state.core->notification_ids.find(number);
    if (shown && shown->id == id) {
      return number;
    }
  }
  return std::nullopt;
}

void capabilities(EngineNotifications&, GVariant*, MethodAnswer& answer) {
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  for (const char* name : kCapabilities) {
    g_variant_builder_add(&names, "s", name);
  }
  answer.value(g_variant_new("(as)", &names));
}

void post_for_engine(EngineNotifications& state, GVariant* parameters, MethodAnswer& answer) {
  const char* app_name = nullptr;
  std::uint32_t replaces_id = 0;
  const char* app_icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces_id, &app_icon, &summary,
                &body, nullptr, nullptr, nullptr);
  Notification notification;
  notification.title = summary;
  notification.body = body;
  std::shared_ptr<AppCore> core = state.core;
  // Told on the main thread with the program's number. The engine hears the server's own id:
  // the server's reports about the notification reach it by that id. A notification that is
  // never posted still has its call answered, as the last copy of this goes.
  auto later = std::make_shared<MethodAnswer>(std::move(answer));
  notification.posted = [later, core](std::uint32_t number) {
    const std::optional<NotificationIds::ServerId> shown = core->notification_ids.find(number);
    later->value(g_variant_new("(u)", shown ? shown->id : 0));
    if (!shown) {
      return;
    }
    EngineNotifications& posted = engine();
    if (posted.ids.size() >= kKeptLimit) {
      posted.ids.erase(posted.ids.begin());
    }
    posted.ids.insert(number);
  };
  // Through the program's notification service, whose queue bounds these as it does the
  // page's: the server's signals are watched already (allow_worker_notifications).
  core->handle().run_on_main([core, notification = std::move(notification), replaces_id]() mutable {
    notification.replaces_id = number_for_engine_id(replaces_id).value_or(0);
    enqueue_notification(core, std::move(notification));
  });
}

void close_for_engine(EngineNotifications& state, GVariant* parameters, MethodAnswer& answer) {
  std::uint32_t id = 0;
  g_variant_get(parameters, "(u)", &id);
  std::shared_ptr<AppCore> core = state.core;
  core->handle().run_on_main([core, id] {
    if (std::optional<std::uint32_t> number = number_for_engine_id(id)) {
      withdraw_notification(*core, *number);
    }
  });
  answer.value(nullptr);
}

void server_information(EngineNotifications&, GVariant*, MethodAnswer& answer) {
  answer.value(g_variant_new("(ssss)", "Orvel", "Orvel", "1", "1.2"));
}

constexpr DbusMethod<EngineNotifications> kServedMethods[] = {
    {"GetCapabilities", "()", "(as)", &capabilities},
    {"Notify", "(susssasa{sv}i)", "(u)", &post_for_engine},
    {"CloseNotification", "(u)", "()", &close_for_engine},
    {"GetServerInformation", "()", "(ssss)", &server_information},
};

using MainLoopPtr = std::unique_ptr<GMainLoop, FreeWith<g_main_loop_unref>>;

// The served object answers on a thread of its own: the engine waits for the capability query on
// the main thread.
void serve_on_own_thread(GDBusConnection* bus) {
  std::thread([bus] {
    GMainContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    Result<ObjectRegistration> served =
        export_interface(bus, kObjectPath, engine_notifications_interface(),
                         std::weak_ptr<EngineNotifications>(engine_state()));
    if (!served) {
      // The engine's calls then go unanswered by anyone, as calls to a server that is gone.
      report_refused_export(served.error());
      g_main_context_pop_thread_default(context.get());
      return;
    }
    MainLoopPtr loop(g_main_loop_new(context.get(), FALSE));
    g_main_loop_run(loop.get());
  }).detach();
}

using UserScriptPtr = std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>>;

// The top-level document's Notification is the program's own, which never reaches the engine;
// what does comes from a frame, which is given no notifications.
gboolean refuse_page_notification(WebKitWebView*, WebKitNotification* notification, gpointer) {
  webkit_notification_close(notification);
  return TRUE;
}

// The engine answers a query for the notification permission with "prompt" unless told; the
// origin that may show them is told "granted", as its Notification.permission says. Frames hear
// "denied" from their guard script.
gboolean answer_permission_query(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer) {
  if (g_strcmp0(webkit_permission_state_query_get_name(query), "notifications") != 0) {
    return FALSE;
  }
  WebKitSecurityOrigin* asking = webkit_permission_state_query_get_security_origin(query);
  GCharPtr asking_text(asking != nullptr ? webkit_security_origin_to_string(asking) : nullptr);
  if (asking_text == nullptr || engine().origin != asking_text.get()) {
    return FALSE;
  }
  webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_GRANTED);
  return TRUE;
}

void on_initialize_permissions(WebKitWebContext* context, gpointer) {
  const std::string& origin = engine().origin;
  GList* allowed = nullptr;
  if (WebKitSecurityOrigin* granted = webkit_security_origin_new_for_uri(origin.c_str())) {
    allowed = g_list_prepend(allowed, granted);
  }
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

}  // namespace

const DbusInterface<EngineNotifications>& engine_notifications_interface() {
  static const DbusInterface<EngineNotifications> described{
      dbus_description::org_freedesktop_Notifications, kInterface, kServedMethods, {}, {}};
  return described;
}

void allow_worker_notifications(AppCore& core, const std::string& origin) {
  EngineNotifications& state = engine();
  if (origin.empty() || state.started) {
    return;
  }
  // The engine's notifications are served by the program on the connection the engine uses,
  // the process's shared one; without a session bus there is nothing to show them on.
  state.bus =
      GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!state.bus) {
    return;
  }
  GDBusConnection* bus = state.bus.get();
  state.started = true;
  state.core = core.shared_from_this();
  state.origin = origin;

  // Watched now, before the served thread posts anything, so that no report can come first.
  watch_notification_signals(core);
  serve_on_own_thread(bus);
  state.readdressing =
      add_filter(bus, readdress_engine_calls, std::string(g_dbus_connection_get_unique_name(bus)));
  // The engine asks when it starts its first page process; only this origin is allowed, every
  // other one keeps the engine's default, which shows nothing.
  g_signal_connect(webkit_web_context_get_default(), "initialize-notification-permissions",
                   G_CALLBACK(on_initialize_permissions), nullptr);
}

void keep_frames_from_notifications(WebKitUserContentManager* manager) {
  const std::string text(frame_notification_guard_script());
  UserScriptPtr script(webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                              nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

void attach_page_notification_answers(WebKitWebView* webview) {
  g_signal_connect(webview, "show-notification", G_CALLBACK(refuse_page_notification), nullptr);
  g_signal_connect(webview, "query-permission-state", G_CALLBACK(answer_permission_query), nullptr);
}

bool take_engine_notification_event(NotificationEvent& event) {
  EngineNotifications& state = engine();
  if (!state.ids.contains(event.id)) {
    return true;
  }
  switch (event.kind) {
    case NotificationEventKind::ActivationToken:
      if (state.tokens.size() >= kKeptLimit) {
        state.tokens.erase(state.tokens.begin());
      }
      state.tokens[event.id] = event.activation_token;
      return false;
    case NotificationEventKind::Clicked:
      if (auto token = state.tokens.find(event.id); token != state.tokens.end()) {
        event.activation_token = std::move(token->second);
        state.tokens.erase(token);
      }
      return true;
    case NotificationEventKind::Closed:
      state.tokens.erase(event.id);
      state.ids.erase(event.id);
      return true;
  }
  return true;
}

}  // namespace orvel
