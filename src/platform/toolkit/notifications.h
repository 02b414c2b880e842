#pragma once

// The desktop notifications the program posts, and what the desktop reports about them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvel {

struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> sound;
  // The number the service gave (through `posted`) a notification this one takes the place
  // of; 0 for none.
  std::uint32_t replaces_id = 0;
  // Filled in by the service alone: the notification server that gave the one replaced, by
  // its unique name on the bus. A replacement goes to that very server or to none.
  std::string replaces_server;
  // Told on the main thread once the server has answered: the service's number for the
  // notification (never reused, whatever servers come and go), or 0 when it was not posted.
  std::function<void(std::uint32_t id)> posted;
};

// What the desktop reports about a notification the program posted.
enum class NotificationEventKind {
  Clicked,          // its default action was invoked
  Closed,           // dismissed, expired or withdrawn
  ActivationToken,  // the token that lets the coming activation take the focus
};

struct NotificationEvent {
  NotificationEventKind kind = NotificationEventKind::Clicked;
  std::uint32_t id = 0;  // the number `posted` was told
  // ActivationToken; and Clicked of a notification the engine posted for a service worker,
  // whose token the program keeps itself.
  std::string activation_token;
};

}  // namespace orvel
