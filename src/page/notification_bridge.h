#pragma once

#include <functional>
#include <string>

#include "page/notification_options.h"
#include "platform/toolkit/app.h"
#include "support/error.h"

namespace orvel {

// The full names of the three commands the page's notification replacement sends.
inline constexpr char IS_PERMISSION_GRANTED_COMMAND[] = "plugin:notification|is_permission_granted";
inline constexpr char REQUEST_PERMISSION_COMMAND[] = "plugin:notification|request_permission";
inline constexpr char NOTIFY_COMMAND[] = "plugin:notification|notify";

// The native side never asks anyone for permission: it is always granted.
Result<std::string> handle_is_permission_granted(const AppHandle& app, const PageCommand& command);
Result<std::string> handle_request_permission(const AppHandle& app, const PageCommand& command);

// Hands a notification to the notification service; the service posts it in the background.
using NotificationPoster = std::function<void(const AppHandle&, const Notification&)>;

// The notify command: decodes the options, hands the notification to `post` and answers null
// at once. A decoding error is the answer and nothing is posted.
CommandHandler make_notify_handler(std::string product_name, NotificationPoster post);

// Registers the three notification commands, posting through the application's notification
// service under `product_name`.
void register_notification_commands(const AppHandle& app, const std::string& product_name);

}  // namespace orvel
