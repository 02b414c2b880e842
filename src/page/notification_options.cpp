/*
 * Turns the JSON a page sends with its notification commands into typed values, and the options
 * into a Notification. Each public decoder checks the size limits, parses without exceptions and
 * then reads its keys, so malformed input comes back as an error that names the key or the type
 * found. OptionsReader does the per-key work for the options, while the tag and instance number
 * are read by separate decoders from the same notify text. build_notification runs last, on
 * options already decoded, and fills in the defaults.
 */
#include "page/notification_options.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <utility>

#include "support/json_limits.h"

namespace orvel {

namespace {

using nlohmann::json;

// The macOS name of the default notification sound, which pages written for that platform
// send; on the desktop it becomes the freedesktop default.
constexpr std::string_view MACOS_DEFAULT_SOUND = "NSUserNotificationDefaultSoundName";

// Words the type for an error message. The three number kinds of the JSON library are one to a
// page, so they share a name.
std::string type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    case json::value_t::string:
      return "text";
    case json::value_t::array:
      return "a list";
    case json::value_t::object:
      return "an object";
    default:
      return "an unknown value";
  }
}

// A number sent as title gives "invalid notification options: `title` must be text or null, got a
// number".
std::unexpected<Error> wrong_type(std::string_view key, std::string_view wanted,
                                  const json& value) {
  return fail("invalid notification options: `" + std::string(key) + "` must be " +
              std::string(wanted) + ", got " + type_name(value));
}

// Reads the keys of an options object, each with the one type it may have.
class OptionsReader {
 public:
  // Keeps a reference, so the JSON value must outlive the reader. What the read methods store are
  // copies, which may outlive both.
  explicit OptionsReader(const json& object) : object_(object) {}

  // A missing key and null both leave `out` unset. Null is accepted here alone; the other readers
  // treat it as a wrong type.
  Result<void> text(const char* key, std::optional<std::string>& out) const {
    const json* value = find(key);
    if (value == nullptr || value->is_null()) {
      return {};
    }
    if (!value->is_string()) {
      return wrong_type(key, "text or null", *value);
    }
    out = value->get<std::string>();
    return {};
  }

  // Any integer a page can send: JSON.stringify writes a whole number as digits (read as a
  // 64-bit integer) or, past 1e21, in exponent form (read as a floating-point number).
  Result<void> integer(const char* key, std::optional<double>& out) const {
    const json* value = find(key);
    if (value == nullptr) {
      return {};
    }
    // Tested first because is_number_integer is also true for unsigned values, and one above the
    // signed 64-bit range would be misread as negative by the branch below.
    if (value->is_number_unsigned()) {
      out = static_cast<double>(value->get<std::uint64_t>());
      return {};
    }
    if (value->is_number_integer()) {
      out = static_cast<double>(value->get<std::int64_t>());
      return {};
    }
    if (value->is_number_float()) {
      const double number = value->get<double>();
      // 3.0 and 1e21 have no fractional part and pass; 1.5 falls through to the error.
      if (std::isfinite(number) && std::trunc(number) == number) {
        out = number;
        return {};
      }
    }
    return wrong_type(key, "an integer", *value);
  }

  Result<void> boolean(const char* key, std::optional<bool>& out) const {
    const json* value = find(key);
    if (value == nullptr) {
      return {};
    }
    if (!value->is_boolean()) {
      return wrong_type(key, "a boolean", *value);
    }
    out = value->get<bool>();
    return {};
  }

  Result<void> texts(const char* key, std::optional<std::vector<std::string>>& out) const {
    const json* value = find(key);
    if (value == nullptr) {
      return {};
    }
    if (!value->is_array()) {
      return wrong_type(key, "a list of texts", *value);
    }
    // Collected aside and moved out at the end, so a bad element leaves `out` unset.
    std::vector<std::string> lines;
    for (const json& line : *value) {
      if (!line.is_string()) {
        // Passes the element and not the list, so ["a", 3] is reported as "got a number".
        return wrong_type(key, "a list of texts", line);
      }
      lines.push_back(line.get<std::string>());
    }
    out = std::move(lines);
    return {};
  }

  Result<void> attachments(const char* key,
                           std::optional<std::vector<NotificationAttachment>>& out) const {
    const json* value = find(key);
    if (value == nullptr) {
      return {};
    }
    constexpr std::string_view wanted = "a list of objects with text `id` and `url`";
    if (!value->is_array()) {
      return wrong_type(key, wanted, *value);
    }
    std::vector<NotificationAttachment> list;
    for (const json& item : *value) {
      if (!item.is_object()) {
        return wrong_type(key, wanted, item);
      }
      NotificationAttachment attachment;
      // Pairs each required key with the member it fills, so both go through the same checks. A
      // missing key and a wrong type get different messages, the latter naming for example
      // `attachments[].url`.
      for (auto [field, target] : {std::pair{"id", &attachment.id}, {"url", &attachment.url}}) {
        const auto found = item.find(field);
        if (found == item.end()) {
          return fail("invalid notification options: `" + std::string(key) + "` must be " +
                      std::string(wanted) + ", an item lacks `" + field + "`");
        }
        if (!found->is_string()) {
          return wrong_type(std::string(key) + "[]." + field, "text", *found);
        }
        *target = found->get<std::string>();
      }
      list.push_back(std::move(attachment));
    }
    out = std::move(list);
    return {};
  }

  Result<void> object(const char* key, std::optional<std::string>& out) const {
    const json* value = find(key);
    if (value == nullptr) {
      return {};
    }
    if (!value->is_object()) {
      return wrong_type(key, "an object", *value);
    }
    // Kept as JSON text written out again from the parsed value; what is inside the object is not
    // checked.
    out = value->dump();
    return {};
  }

 private:
  // Returns a pointer into the object, or null for a missing key, which keeps absence apart from a
  // JSON null.
  const json* find(const char* key) const {
    const auto found = object_.find(key);
    return found == object_.end() ? nullptr : &*found;
  }

  const json& object_;
};

Result<NotificationOptions> decode_options_value(const json& value) {
  if (!value.is_object()) {
    return fail("invalid notification options: expected an object, got " + type_name(value));
  }
  const OptionsReader read(value);
  NotificationOptions o;
  // The braced list runs every read, in the order written, before the loop looks at the first
  // result. When several keys are wrong, the error reported is therefore the one listed first:
  // with a bad `body` and a bad `id`, that is `body`. Keys not listed here are ignored. A new
  // option needs its read added to this list.
  for (Result<void> step : {
           read.text("title", o.title),
           read.text("body", o.body),
           read.text("sound", o.sound),
           read.text("icon", o.icon),
           read.integer("id", o.id),
           read.text("channelId", o.channel_id),
           read.text("largeBody", o.large_body),
           read.text("summary", o.summary),
           read.text("actionTypeId", o.action_type_id),
           read.text("group", o.group),
           read.text("largeIcon", o.large_icon),
           read.text("iconColor", o.icon_color),
           read.boolean("groupSummary", o.group_summary),
           read.boolean("ongoing", o.ongoing),
           read.boolean("autoCancel", o.auto_cancel),
           read.boolean("silent", o.silent),
           read.texts("inboxLines", o.inbox_lines),
           read.attachments("attachments", o.attachments),
           read.object("extra", o.extra),
           read.object("schedule", o.schedule),
       }) {
    if (!step) {
      return std::unexpected(step.error());
    }
  }
  return o;
}

}  // namespace

// Takes the options object itself as the whole text, unlike decode_notify_arguments, which expects
// it under the key `options`.
Result<NotificationOptions> decode_notification_options(std::string_view text) {
  if (auto within = check_json_limits(text); !within) {
    return std::unexpected(within.error());
  }
  // With exceptions off, a syntax error yields a discarded value, which has to be checked before
  // any other use.
  const json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return fail("invalid notification options: not valid JSON");
  }
  return decode_options_value(value);
}

Result<NotificationOptions> decode_notify_arguments(std::string_view text) {
  if (auto within = check_json_limits(text); !within) {
    return std::unexpected(within.error());
  }
  const json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return fail("invalid notify arguments: not valid JSON");
  }
  if (!value.is_object()) {
    return fail("invalid notify arguments: expected an object, got " + type_name(value));
  }
  const auto options = value.find("options");
  if (options == value.end()) {
    return fail("invalid notify arguments: missing key `options`");
  }
  return decode_options_value(*options);
}

namespace {

// A whole number from 1 to 2^53, the integers a page's number keeps exactly.
std::optional<std::uint64_t> instance_number(const json& value) {
  // 2^53 is 9007199254740992; above it a double can no longer tell neighbouring integers apart, so
  // two instances could share a number.
  constexpr std::uint64_t largest = std::uint64_t{1} << 53;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n >= 1 && n <= largest ? std::optional(n) : std::nullopt;
  }
  // The parser stores non-negative integers as unsigned, so from parsed text only negative numbers
  // get here, and they are refused.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n >= 1 && static_cast<std::uint64_t>(n) <= largest
               ? std::optional(static_cast<std::uint64_t>(n))
               : std::nullopt;
  }
  // Floating-point values are refused even when whole: 3.0 is no instance number, though
  // OptionsReader::integer would take it.
  return std::nullopt;
}

// `what` names the command in the errors, as in "invalid cancel arguments: not valid JSON". The
// result is known to be an object, so callers may search it by key directly.
Result<json> parse_object(std::string_view text, std::string_view what) {
  if (auto within = check_json_limits(text); !within) {
    return std::unexpected(within.error());
  }
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return fail("invalid " + std::string(what) + " arguments: not valid JSON");
  }
  if (!value.is_object()) {
    return fail("invalid " + std::string(what) + " arguments: expected an object, got " +
                type_name(value));
  }
  return value;
}

}  // namespace

// Both keys are optional: without `tag` the target keeps its default, and without `instance` it
// names no page object. A key that is present but malformed is an error and is not treated as
// missing.
Result<NotifyTarget> decode_notify_target(std::string_view text) {
  auto value = parse_object(text, "notify");
  if (!value) {
    return std::unexpected(value.error());
  }
  NotifyTarget target;
  if (const auto tag = value->find("tag"); tag != value->end()) {
    if (!tag->is_string()) {
      return fail("invalid notify arguments: `tag` must be text, got " + type_name(*tag));
    }
    target.tag = tag->get<std::string>();
  }
  if (const auto instance = value->find("instance"); instance != value->end()) {
    target.instance = instance_number(*instance);
    // Empty here can only mean that instance_number refused the value, since the key was found.
    if (!target.instance) {
      return fail("invalid notify arguments: `instance` must be a positive integer");
    }
  }
  return target;
}

Result<std::uint64_t> decode_cancel_arguments(std::string_view text) {
  auto value = parse_object(text, "cancel");
  if (!value) {
    return std::unexpected(value.error());
  }
  // Required here, unlike in the notify arguments: it is the only thing that says which
  // notification to withdraw.
  const auto instance = value->find("instance");
  if (instance == value->end()) {
    return fail("invalid cancel arguments: missing key `instance`");
  }
  if (auto number = instance_number(*instance)) {
    return *number;
  }
  return fail("invalid cancel arguments: `instance` must be a positive integer");
}

// Carries over title, body and sound only; the notify handler adds `replaces_id` and `posted`
// afterwards.
Notification build_notification(const NotificationOptions& options, std::string_view product_name) {
  Notification notification;
  // The product name stands in for a title that was missing or null. An empty title was sent on
  // purpose as far as this code can tell, and stays empty.
  notification.title = options.title.value_or(std::string(product_name));
  notification.body = options.body.value_or("");
  // A missing or empty sound leaves the field at its default. Names other than the macOS default
  // pass through unchanged.
  if (options.sound && !options.sound->empty()) {
    notification.sound =
        *options.sound == MACOS_DEFAULT_SOUND ? std::string(DEFAULT_SOUND_NAME) : *options.sound;
  }
  return notification;
}

}  // namespace orvel
