#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/toolkit/notifications.h"
#include "support/error.h"

namespace orvel {

struct NotificationAttachment {
  std::string id;
  std::string url;
};

// What a page may say about a notification. Every key is optional; a text key given as null
// counts as absent. Only title, body and sound change what is posted; the rest is checked and
// carried so that a page written for richer notification services keeps working.
struct NotificationOptions {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> sound;
  std::optional<std::string> icon;
  // Any integer the page can send; a page number, so kept as one. It has no effect.
  std::optional<double> id;
  std::optional<std::string> channel_id;
  std::optional<std::string> large_body;
  std::optional<std::string> summary;
  std::optional<std::string> action_type_id;
  std::optional<std::string> group;
  std::optional<std::string> large_icon;
  std::optional<std::string> icon_color;
  std::optional<bool> group_summary;
  std::optional<bool> ongoing;
  std::optional<bool> auto_cancel;
  std::optional<bool> silent;
  std::optional<std::vector<std::string>> inbox_lines;
  std::optional<std::vector<NotificationAttachment>> attachments;
  std::optional<std::string> extra;     // the object as JSON text
  std::optional<std::string> schedule;  // the object as JSON text; posting is always immediate
};

// Decodes the JSON text of one options object. Keys outside the set above are ignored; a known
// key of the wrong type fails the whole decoding, naming the key and the type it needs.
Result<NotificationOptions> decode_notification_options(std::string_view json);

// Decodes the argument of the notify command, the JSON object {"options": {...}}.
Result<NotificationOptions> decode_notify_arguments(std::string_view json);

// What else the notify command carries beside the options: the page's tag as text (empty for
// none) and the number the page's script gave the instance in its document, absent for a
// plain call that makes no instance.
struct NotifyTarget {
  std::string tag;
  std::optional<std::uint64_t> instance;
};

// Decodes "tag" (text) and "instance" (a positive integer) of the notify argument; both may be
// absent, a wrong type fails the command.
Result<NotifyTarget> decode_notify_target(std::string_view json);

// Decodes the argument of the cancel command, {"instance": n}, the number of the instance
// whose notification the page closes.
Result<std::uint64_t> decode_cancel_arguments(std::string_view json);

// The freedesktop sound name played for the default notification sound.
inline constexpr char DEFAULT_SOUND_NAME[] = "message-new-instant";

// What is posted for the options: the title or else the product name, the body or else
// nothing, and the sound, where an empty name means silence and the macOS default sound name
// means the desktop's default.
Notification build_notification(const NotificationOptions& options, std::string_view product_name);

}  // namespace orvel
