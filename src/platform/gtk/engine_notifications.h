#pragma once

// The notifications the engine posts for the application's service worker (see the source).

#include <webkit/webkit.h>

#include <string>

#include "platform/gtk/dbus_interface.h"
#include "platform/toolkit/notifications.h"

namespace orvel {

class AppCore;
struct EngineNotifications;

// The notification server's interface as the program serves it to the engine.
const DbusInterface<EngineNotifications>& engine_notifications_interface();

// Lets the service workers of `origin` show notifications, before the engine's first page
// process starts, and takes the engine's calls to the notification server over (see the
// source). Main thread; once per run (later calls do nothing).
void allow_worker_notifications(AppCore& core, const std::string& origin);

// The origin's permission reaches its frames too, which are given no notifications: a script
// that refuses them in every frame.
void keep_frames_from_notifications(WebKitUserContentManager* manager);
// The web view's answers about notifications: a refusal of any that the engine would show for
// a page (the top-level document's own go through the program's notification service), and
// "granted" to the origin's query for the permission.
void attach_page_notification_answers(WebKitWebView* webview);

// A report of the notification server, on the main thread. For a notification posted for the
// engine, the activation token is kept (answers false: nothing to hand on) and given to the
// click that follows. Answers true for every report to hand on.
bool take_engine_notification_event(NotificationEvent& event);

}  // namespace orvel
