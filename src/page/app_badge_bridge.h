#pragma once

#include <functional>
#include <string_view>

#include "platform/toolkit/app.h"
#include "platform/toolkit/app_badge.h"
#include "platform/toolkit/page_command.h"
#include "support/error.h"

namespace orvel {

// The one command behind navigator.setAppBadge and navigator.clearAppBadge (which sets a
// count of 0). Its argument is an object with an optional key "count"; without it the badge
// is the mark without a number.
inline constexpr char SET_APP_BADGE_COMMAND[] = "plugin:badge|set_app_badge";

// Reads the command's argument. The page script checks the count before it sends anything;
// this is the same check again for whatever reaches the channel another way. A count must
// be a whole number from 0 to kMaxBadgeCount written as JSON digits.
Result<AppBadge> decode_app_badge_arguments(std::string_view payload_json);

// Shows a badge; the application's own setter, or a test's.
using AppBadgeSetter = std::function<void(const AppHandle&, const AppBadge&)>;

// The set_app_badge command: decodes the argument, hands the badge to `set` and answers null.
// A decoding error is the answer and the badge stays as it was.
CommandHandler make_set_app_badge_handler(AppBadgeSetter set);

// Registers the command, showing the badge through the application handle.
void register_app_badge_commands(const AppHandle& app);

}  // namespace orvel
