#pragma once

// The badge as docks and task bars read it: the launcher-entry signal that carries a count
// and an attention state for the application's desktop entry. What to announce, and when, is
// decided here; the toolkit only puts it on the session bus.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/toolkit/app_badge.h"

namespace orvel {

inline constexpr char LAUNCHER_ENTRY_INTERFACE[] = "com.canonical.Unity.LauncherEntry";
inline constexpr char LAUNCHER_ENTRY_SIGNAL[] = "Update";

// The properties of one announcement, each sent as its own key: "count" (a 64-bit integer),
// "count-visible" and "urgent" (booleans). Every announcement carries all three, so a dock
// that saw none of the earlier ones still shows the right state.
struct LauncherEntryProperties {
  std::int64_t count = 0;
  bool count_visible = false;
  bool urgent = false;

  bool operator==(const LauncherEntryProperties&) const = default;
};

// The desktop entry the announcement is for: "application://<identifier>.desktop".
std::string launcher_entry_app_uri(const std::string& identifier);

// Where the announcement comes from: below the application's own object path
// (dbus::application_object_path), "/org/ostrelia/orvel/LauncherEntry" for Orvel.
std::string launcher_entry_object_path(const std::string& identifier);

// A count shows as a visible number; the mark, which has no number, as a request for the
// user's attention; no badge hides the number and withdraws the request.
LauncherEntryProperties launcher_entry_properties(const AppBadge& badge);

// The badge the desktop was last told of. Only a change is announced: a page that sets the
// same count on every poll costs nothing on the bus.
class LauncherEntryState {
 public:
  // The announcement that shows `badge`, or nothing when it is already shown.
  std::optional<LauncherEntryProperties> show(const AppBadge& badge);

  // At the end of the program: the announcement that clears the badge, or nothing when none
  // is shown (so a second launch that hands over and exits clears nothing of the first).
  std::optional<LauncherEntryProperties> clear_at_exit();

  const AppBadge& shown() const { return shown_; }

 private:
  AppBadge shown_;
};

}  // namespace orvel
