/*
 * Answers the page's notification commands and carries the server's reports back to the page. The
 * notify handler, the cancel handler and the event handler share one ledger, which links a page
 * instance to the server's id. Notify adds an entry under a key and posts; the id arrives later
 * through a callback and is filed under that key. Cancel then finds the entry by instance, and
 * events find it by id. Command results are JSON text, and effects on the desktop and window go
 * through a set of replaceable functions.
 */
#include "page/notification_bridge.h"

#include <utility>
#include "platform/toolkit/window.h"

namespace orvel {

Result<std::string> handle_is_permission_granted(const AppHandle&, const PageCommand&) {
  return "true";
}

Result<std::string> handle_request_permission(const AppHandle&, const PageCommand&) {
  // The inner quotes belong to the result, which has to be a JSON string and not a bare word.
  return "\"granted\"";
}

// Number 7 with type "click" gives __orvel_notification_event(7, 'click'); and since the type is
// not escaped, it must stay a plain word without quotes.
std::string notification_event_script(std::uint64_t number, std::string_view type) {
  // Only numbers and a fixed word go into the script; nothing the page sent is written in.
  return std::string(NOTIFICATION_EVENT_FUNCTION) + "(" + std::to_string(number) + ", '" +
         std::string(type) + "');";
}

CommandHandler make_notify_handler(std::string product_name,
                                   std::shared_ptr<NotificationLedger> ledger,
                                   NotificationDesktop desktop) {
  return [product_name = std::move(product_name), ledger = std::move(ledger),
          desktop = std::move(desktop)](const AppHandle& app,
                                        const PageCommand& command) -> Result<std::string> {
    auto options = decode_notify_arguments(command.payload_json);
    if (!options) {
      return std::unexpected(options.error());
    }
    // Both decodings come before the ledger is touched, so a bad argument leaves no entry behind
    // and replaces nothing.
    auto target = decode_notify_target(command.payload_json);
    if (!target) {
      return std::unexpected(target.error());
    }
    // A command from a newer document means the older ones are gone.
    ledger->forget_documents_except(command.document);
    std::optional<PageInstance> instance;
    // Without an instance the notification is still tracked for its tag and clicks, but no script
    // is run for its events.
    if (target->instance) {
      instance = PageInstance{command.document, *target->instance};
    }
    // The entry must exist before posting, since the callback looks it up by this key. If the tag
    // belongs to a notification shown with id 12, replaces_id is 12. If that one still awaits its
    // id, replaces_id is 0 and the older one is withdrawn when its own callback runs.
    const NotificationLedger::Posting posting = ledger->add(target->tag, instance);
    Notification notification = build_notification(*options, product_name);
    notification.replaces_id = posting.replaces_id;
    notification.posted = [app, ledger, withdraw = desktop.withdraw,
                           key = posting.key](std::uint32_t id) {
      // Usually there is nothing to withdraw. An id comes back only if the entry was replaced or
      // closed by the page while the answer was awaited.
      if (auto now = ledger->posted(key, id); now && withdraw) {
        withdraw(app, *now);
      }
    };
    // The service posts on a task of its own; the page is answered without waiting for it.
    desktop.post(app, notification);
    return "null";
  };
}

CommandHandler make_cancel_handler(std::shared_ptr<NotificationLedger> ledger,
                                   NotificationDesktop desktop) {
  return [ledger = std::move(ledger), desktop = std::move(desktop)](
             const AppHandle& app, const PageCommand& command) -> Result<std::string> {
    auto number = decode_cancel_arguments(command.payload_json);
    if (!number) {
      return std::unexpected(number.error());
    }
    // No id means either an unknown instance or one whose id has not arrived; in the second case
    // the ledger marks the entry and the posted callback withdraws it. The document comes from the
    // command, not the payload, so a page reaches only its own document's instances.
    if (auto id = ledger->close_requested(PageInstance{command.document, *number})) {
      desktop.withdraw(app, *id);
    }
    return "null";
  };
}

void handle_notification_event(const AppHandle& app, NotificationLedger& ledger,
                               const NotificationDesktop& desktop, const NotificationEvent& event) {
  // Stale instances are dropped before the event is looked up, so a click on a notification from
  // an earlier document still shows the window but runs no script.
  const std::uint64_t document = desktop.current_document(app);
  ledger.forget_documents_except(document);
  switch (event.kind) {
    case NotificationEventKind::ActivationToken:
      // Kept in the entry until the click for the same id takes it out.
      ledger.note_activation_token(event.id, event.activation_token);
      return;
    case NotificationEventKind::Clicked: {
      // Any of the program's notifications leads back to the window, the page's or not.
      // The window first: the page's handler then runs in a page that is already shown.
      const NotificationLedger::Click click = ledger.clicked(event.id);
      // A notification of the service worker's is not in the ledger: its click carries the
      // token itself.
      desktop.show_window(
          app, click.activation_token.empty() ? event.activation_token : click.activation_token);
      if (click.instance) {
        desktop.run_in_page(app, click.instance->document,
                            notification_event_script(click.instance->number, "click"));
      }
      return;
    }
    case NotificationEventKind::Closed:
      // This removes the entry, so a second report for the same id finds nothing and tells the
      // page nothing.
      if (auto instance = ledger.closed(event.id)) {
        desktop.run_in_page(app, instance->document,
                            notification_event_script(instance->number, "close"));
      }
      return;
  }
}

void register_notification_commands(
    const AppHandle& app, const std::string& product_name,
    std::function<void(const AppHandle&, const std::string& activation_token)> show_window) {
  // Shared ownership keeps the ledger alive in the handlers and the event listener after this
  // function returns.
  auto ledger = std::make_shared<NotificationLedger>();
  NotificationDesktop desktop;
  desktop.post = [](const AppHandle& handle, const Notification& n) {
    handle.post_notification(n);
  };
  desktop.withdraw = [](const AppHandle& handle, std::uint32_t id) {
    handle.close_notification(id);
  };
  desktop.show_window = std::move(show_window);
  desktop.current_document = [](const AppHandle& handle) -> std::uint64_t {
    const std::optional<Window> window = handle.get_window("main");
    // With no main window the answer is 0, and the handler then forgets instances of any document
    // with another number.
    return window ? window->document() : 0;
  };
  desktop.run_in_page = [](const AppHandle& handle, std::uint64_t document,
                           const std::string& script) {
    if (const std::optional<Window> window = handle.get_window("main")) {
      (void)window->run_page_script(document, script);
    }
  };
  app.register_command(IS_PERMISSION_GRANTED_COMMAND, handle_is_permission_granted);
  app.register_command(REQUEST_PERMISSION_COMMAND, handle_request_permission);
  // The handlers take copies of desktop, so all its functions must be set before this point.
  app.register_command(NOTIFY_COMMAND, make_notify_handler(product_name, ledger, desktop));
  app.register_command(CANCEL_COMMAND, make_cancel_handler(ledger, desktop));
  app.on_notification_event([app, ledger, desktop](const NotificationEvent& event) {
    handle_notification_event(app, *ledger, desktop, event);
  });
}

}  // namespace orvel
