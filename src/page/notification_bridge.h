#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "page/notification_ledger.h"
#include "page/notification_options.h"
#include "platform/toolkit/app.h"
#include "platform/toolkit/notifications.h"
#include "platform/toolkit/page_command.h"
#include "support/error.h"

namespace orvel {

// The full names of the commands the page's notification replacement sends.
inline constexpr char IS_PERMISSION_GRANTED_COMMAND[] = "plugin:notification|is_permission_granted";
inline constexpr char REQUEST_PERMISSION_COMMAND[] = "plugin:notification|request_permission";
inline constexpr char NOTIFY_COMMAND[] = "plugin:notification|notify";
// close() on a notification instance: its notification is withdrawn.
inline constexpr char CANCEL_COMMAND[] = "plugin:notification|cancel";

// The function the page's notification replacement leaves on the page's window, through which
// the program hands an instance its events.
inline constexpr char NOTIFICATION_EVENT_FUNCTION[] = "__orvel_notification_event";

// The native side never asks anyone for permission: it is always granted.
Result<std::string> handle_is_permission_granted(const AppHandle& app, const PageCommand& command);
Result<std::string> handle_request_permission(const AppHandle& app, const PageCommand& command);

// Hands a notification to the notification service; the service posts it in the background.
using NotificationPoster = std::function<void(const AppHandle&, const Notification&)>;

// What the bridge does to the desktop and the window, apart from itself so that its decisions
// can be followed without either.
struct NotificationDesktop {
  NotificationPoster post;
  // Withdraws the notification with the server's id.
  std::function<void(const AppHandle&, std::uint32_t id)> withdraw;
  // Brings the main window forward, with the server's activation token when it sent one.
  std::function<void(const AppHandle&, const std::string& activation_token)> show_window;
  // The number of the document the main window shows now.
  std::function<std::uint64_t(const AppHandle&)> current_document;
  // Runs a script in that document, if it is still the one shown.
  std::function<void(const AppHandle&, std::uint64_t document, const std::string& script)>
      run_in_page;
};

// The script that hands the page's instance `number` an event of `type` ("click", "close").
std::string notification_event_script(std::uint64_t number, std::string_view type);

// The notify command: decodes the options and the instance, notes the notification in the
// ledger (a tag that is still shown is replaced), hands it to `desktop.post` and answers null at
// once. A decoding error is the answer and nothing is posted.
CommandHandler make_notify_handler(std::string product_name,
                                   std::shared_ptr<NotificationLedger> ledger,
                                   NotificationDesktop desktop);

// The cancel command: withdraws the notification of the page's instance, now or once the
// server has named it.
CommandHandler make_cancel_handler(std::shared_ptr<NotificationLedger> ledger,
                                   NotificationDesktop desktop);

// What the server reported about one of the program's notifications, on the main thread. A
// click shows the window and tells the instance, a notification's end tells the instance.
void handle_notification_event(const AppHandle& app, NotificationLedger& ledger,
                               const NotificationDesktop& desktop, const NotificationEvent& event);

// Registers the notification commands, posting through the application's notification service
// under `product_name`, and listens to the service's reports. `show_window` brings the main
// window forward.
void register_notification_commands(
    const AppHandle& app, const std::string& product_name,
    std::function<void(const AppHandle&, const std::string& activation_token)> show_window);

}  // namespace orvel
