/*
 * Turns an AppBadge into the three launcher-entry properties and keeps the last badge shown, so
 * that show() and clear_at_exit() answer only on a change.
 */
#include "platform/desktop/launcher_entry.h"

#include "platform/desktop/dbus_message.h"

namespace orvel {

std::string launcher_entry_app_uri(const std::string& identifier) {
  return "application://" + identifier + ".desktop";
}

std::string launcher_entry_object_path(const std::string& identifier) {
  return dbus::application_object_path(identifier) + "/LauncherEntry";
}

LauncherEntryProperties launcher_entry_properties(const AppBadge& badge) {
  switch (badge.kind) {
    case AppBadge::Kind::Count:
      return {
          .count = static_cast<std::int64_t>(badge.count), .count_visible = true, .urgent = false};
    case AppBadge::Kind::Mark:
      return {.count = 0, .count_visible = false, .urgent = true};
    case AppBadge::Kind::None:
      // None shares the return below, which also covers a kind outside the enumerators.
      break;
  }
  return {.count = 0, .count_visible = false, .urgent = false};
}

std::optional<LauncherEntryProperties> LauncherEntryState::show(const AppBadge& badge) {
  if (badge == shown_) {
    return std::nullopt;
  }
  // Stored before the caller sends anything, so the same badge is not offered again if sending
  // fails.
  shown_ = badge;
  return launcher_entry_properties(badge);
}

std::optional<LauncherEntryProperties> LauncherEntryState::clear_at_exit() {
  return show(AppBadge::none());
}

}  // namespace orvel
