#pragma once

// Properties of the page command path, from the payload a page sends to the notification it
// would post: the channel's limits, the options decoder and the markup escaping. Shared by the
// fuzz target and the regression test. Returns "" or what went wrong.

#include <optional>
#include <string>
#include <string_view>

#include "page/notification_options.h"
#include "platform/desktop/notification_poster.h"
#include "platform/webview/page_commands.h"
#include "support/json_limits.h"

namespace orvel::fuzz {

// Every '<', '>' and quote written as an entity, every '&' the start of one.
inline std::string check_escaped(std::string_view escaped) {
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '<' || c == '>' || c == '"' || c == '\'') return "markup character left unescaped";
    if (c == '&') {
      const std::size_t end = escaped.find(';', i);
      if (end == std::string_view::npos || end - i > 6) return "'&' that starts no entity";
    }
  }
  return {};
}

inline std::string check_page_command_payload(std::string_view payload) {
  constexpr char kNotify[] = "plugin:notification|notify";
  PageCommands channel;
  channel.set_checker([](const PageCommand&) { return Result<void>(); });
  std::optional<Notification> posted;
  channel.register_command(
      kNotify, [&posted](const AppHandle&, const PageCommand& command) -> Result<std::string> {
        auto options = decode_notify_arguments(command.payload_json);
        if (!options) return std::unexpected(options.error());
        posted = build_notification(*options, "Orvel");
        return "null";
      });
  const AppHandle app(nullptr);
  const std::string text(payload);

  // Without the bridge's token nothing runs, whatever the payload.
  auto from_frame = channel.answer(app, PageMessage{kNotify, text, std::nullopt}, PageCommand{});
  if (from_frame || from_frame.error().message != refusal_text(kNotify) || posted) {
    return "a message without the token was not refused";
  }

  auto answer = channel.answer(app, PageMessage{kNotify, text, channel.token()}, PageCommand{});
  const bool within = text.size() <= MAX_JSON_PAYLOAD_BYTES &&
                      json_nesting_depth(text, MAX_JSON_DEPTH) <= MAX_JSON_DEPTH;
  if (!within) {
    if (answer || posted) return "a payload past the limits was accepted";
    if (!answer.error().message.starts_with("page command refused: ")) {
      return "a payload past the limits was refused with another text";
    }
    return {};
  }
  if (answer.has_value() != posted.has_value()) return "answer and posting disagree";
  if (answer && *answer != "null") return "notify answered something other than null";

  // Decoding is a function of the text alone; the channel reads no payload as "{}".
  auto again = decode_notify_arguments(text.empty() ? std::string("{}") : text);
  if (again.has_value() != answer.has_value()) return "decoding the same payload differs";
  if (!again) {
    return again.error().message == answer.error().message ? "" : "decoding errors differ";
  }
  if (posted->title != again->title.value_or("Orvel")) return "title is not the posted one";
  if (posted->body != again->body.value_or("")) return "body is not the posted one";
  if (posted->sound && posted->sound->empty()) return "an empty sound name was kept";
  if (again->extra && json_nesting_depth(*again->extra, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) {
    return "the extra object came back deeper than the limit";
  }
  return check_escaped(escape_markup(posted->body));
}

}  // namespace orvel::fuzz
