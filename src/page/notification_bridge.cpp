#include "page/notification_bridge.h"

#include <utility>

namespace orvel {

Result<std::string> handle_is_permission_granted(const AppHandle&, const PageCommand&) {
  return "true";
}

Result<std::string> handle_request_permission(const AppHandle&, const PageCommand&) {
  return "\"granted\"";
}

CommandHandler make_notify_handler(std::string product_name, NotificationPoster post) {
  return [product_name = std::move(product_name), post = std::move(post)](
             const AppHandle& app, const PageCommand& command) -> Result<std::string> {
    auto options = decode_notify_arguments(command.payload_json);
    if (!options) {
      return std::unexpected(options.error());
    }
    // The service posts on a task of its own; the page is answered without waiting for it.
    post(app, build_notification(*options, product_name));
    return "null";
  };
}

void register_notification_commands(const AppHandle& app, const std::string& product_name) {
  app.register_command(IS_PERMISSION_GRANTED_COMMAND, handle_is_permission_granted);
  app.register_command(REQUEST_PERMISSION_COMMAND, handle_request_permission);
  app.register_command(NOTIFY_COMMAND, make_notify_handler(product_name, [](const AppHandle& handle,
                                                                            const Notification& n) {
                         handle.post_notification(n);
                       }));
}

}  // namespace orvel
