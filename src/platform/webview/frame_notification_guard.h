#pragma once

#include <string_view>

namespace orvel {

// The engine's notification permission belongs to an origin, so a frame of the application's
// origin would inherit the one given to its service worker. Frames are not given
// notifications: this script, run at the start of every document in every frame, makes a
// frame's Notification say "denied" (its permission, requestPermission with or without a
// callback, and navigator.permissions.query) and refuse to be constructed, as a browser does for
// a permission the user denied. In the top-level document it does nothing.
std::string_view frame_notification_guard_script();

}  // namespace orvel
