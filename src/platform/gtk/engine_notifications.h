#pragma once

// The notifications the engine posts for the application's service worker (see the source).

#include <webkit/webkit.h>

#include <optional>
#include <string>

#include "platform/toolkit/app.h"

namespace orvel {

// Lets the service workers of `origin` show notifications, before the engine's first page
// process starts, and begins noting the ids the server gives the engine's notifications.
// Main thread; once per run (later calls do nothing).
void allow_worker_notifications(const std::string& origin);

// The origin's permission reaches its frames too, which are given no notifications: a script
// that refuses them in every frame, and a refusal of any that the engine would show for a page
// (the top-level document's own go through the program's notification service).
void keep_frames_from_notifications(WebKitUserContentManager* manager);
void refuse_engine_page_notifications(WebKitWebView* webview);

// A report of the notification server about a notification that is not the program's own.
// When the engine posted it, answers the event to hand on: a click, carrying the activation
// token the server sent before it, or the notification's end. Nothing for anything else, and
// nothing for a token, which is kept for the click. Main thread.
std::optional<NotificationEvent> engine_notification_event(const NotificationEvent& event);

}  // namespace orvel
