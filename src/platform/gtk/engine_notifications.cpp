// Notifications that the engine posts itself: those of the application's service worker. The
// engine shows a worker's notification only for an origin it was given permission for, and
// then calls the desktop's notification server on the process's session bus connection without
// telling the program. Its own handling of the server's signals fires the worker's
// notificationclick and notificationclose; what it does not do is bring the window back. So the
// program learns the ids the server gives the engine's notifications, by reading (never
// changing) the Notify calls and their replies on that connection, and reports a click on one
// as it reports a click on its own.

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/gtk/app_core.h"
#include "platform/gtk/engine_notifications.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/webview/frame_notification_guard.h"

namespace orvel {
namespace {

constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";
// Ids and calls kept at most; a server keeps far fewer notifications on screen.
constexpr std::size_t kKeptLimit = 256;

// The Notify calls that went out on the connection and the ids their replies carried. Written
// by the connection's own worker thread, read on the main thread.
class NotifyReplies {
 public:
  void call_sent(std::uint32_t serial) {
    std::lock_guard lock(mutex_);
    keep(calls_, serial);
  }

  // A reply to a call sent before: answers whether it was one of the Notify calls.
  bool reply_came(std::uint32_t reply_serial) {
    std::lock_guard lock(mutex_);
    const auto found = std::find(calls_.begin(), calls_.end(), reply_serial);
    if (found == calls_.end()) {
      return false;
    }
    calls_.erase(found);
    return true;
  }

  void id_given(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) {
      keep(ids_, id);
    }
  }

  bool posted_here(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
  }

  void forget(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    std::erase(ids_, id);
  }

 private:
  static void keep(std::deque<std::uint32_t>& list, std::uint32_t value) {
    if (list.size() >= kKeptLimit) {
      list.pop_front();
    }
    list.push_back(value);
  }

  std::mutex mutex_;
  std::deque<std::uint32_t> calls_;
  std::deque<std::uint32_t> ids_;
};

struct EngineNotifications {
  NotifyReplies replies;
  // Main thread: the activation tokens the server sent for the engine's notifications.
  std::map<std::uint32_t, std::string> tokens;
  bool watching = false;
  bool permission_connected = false;
  std::string origin;
};

EngineNotifications& engine() {
  // Lives as long as the connection's filter, that is until the process exits.
  static auto* state = new EngineNotifications();
  return *state;
}

bool is_notify_call(GDBusMessage* message) {
  return g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
         g_strcmp0(g_dbus_message_get_interface(message), kNotificationsInterface) == 0 &&
         g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0;
}

// Runs on the connection's worker thread for every message in and out; passes each on as it is.
GDBusMessage* read_notify_traffic(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer data) {
  auto* replies = static_cast<NotifyReplies*>(data);
  if (!incoming) {
    if (is_notify_call(message)) {
      replies->call_sent(g_dbus_message_get_serial(message));
    }
    return message;
  }
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN ||
      !replies->reply_came(g_dbus_message_get_reply_serial(message))) {
    return message;
  }
  GVariant* body = g_dbus_message_get_body(message);
  if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
    std::uint32_t id = 0;
    g_variant_get(body, "(u)", &id);
    if (id != 0) {
      replies->id_given(id);
    }
  }
  return message;
}

using UserScriptPtr = std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>>;

// The top-level document's Notification is the program's own, which never reaches the engine;
// what does comes from a frame, which is given no notifications.
gboolean refuse_page_notification(WebKitWebView*, WebKitNotification* notification, gpointer) {
  webkit_notification_close(notification);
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

void allow_worker_notifications(const std::string& origin) {
  EngineNotifications& state = engine();
  if (origin.empty() || state.permission_connected) {
    return;
  }
  state.permission_connected = true;
  state.origin = origin;
  // The engine asks when it starts its first page process; only this origin is allowed, every
  // other one keeps the engine's default, which shows nothing.
  g_signal_connect(webkit_web_context_get_default(), "initialize-notification-permissions",
                   G_CALLBACK(on_initialize_permissions), nullptr);
  // The engine posts on the process's shared session bus connection, the one watched here.
  if (!state.watching) {
    GObjectRef<GDBusConnection> bus =
        GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (bus) {
      state.watching = true;
      g_dbus_connection_add_filter(bus.get(), read_notify_traffic, &state.replies, nullptr);
    }
  }
}

void keep_frames_from_notifications(WebKitUserContentManager* manager) {
  const std::string text(frame_notification_guard_script());
  UserScriptPtr script(webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                              nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

void refuse_engine_page_notifications(WebKitWebView* webview) {
  g_signal_connect(webview, "show-notification", G_CALLBACK(refuse_page_notification), nullptr);
}

std::optional<NotificationEvent> engine_notification_event(const NotificationEvent& event) {
  EngineNotifications& state = engine();
  if (!state.watching || !state.replies.posted_here(event.id)) {
    return std::nullopt;
  }
  switch (event.kind) {
    case NotificationEventKind::ActivationToken:
      if (state.tokens.size() >= kKeptLimit) {
        state.tokens.erase(state.tokens.begin());
      }
      state.tokens[event.id] = event.activation_token;
      return std::nullopt;
    case NotificationEventKind::Clicked: {
      NotificationEvent click = event;
      if (auto token = state.tokens.find(event.id); token != state.tokens.end()) {
        click.activation_token = std::move(token->second);
        state.tokens.erase(token);
      }
      return click;
    }
    case NotificationEventKind::Closed:
      state.tokens.erase(event.id);
      state.replies.forget(event.id);
      return event;
  }
  return std::nullopt;
}

}  // namespace orvel
