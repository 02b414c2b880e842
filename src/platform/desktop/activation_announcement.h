#pragma once

#include <string_view>

#include "platform/desktop/activation_token.h"
#include "platform/desktop/dbus_message.h"
#include "support/error.h"

namespace orvel {

// A launch that hands over gives the running instance its activation token on the session
// bus, the way desktop applications pass one to their running instance: an
// org.freedesktop.Application.Activate call with the token in the platform data
// ("activation-token", "desktop-startup-id"). The hand-over message itself stays as it is.
// The platform data also names the launch's process ("hand-over-pid"): the running instance
// keeps the token for the hand-over that this process sends next, and presents the window
// once, for the hand-over, instead of once for each.
inline constexpr std::string_view kHandOverPidKey = "hand-over-pid";

// The platform data of a launch's announcement.
dbus::Dictionary announcement_platform_data(const LaunchActivation& activation, int launcher_pid);

// Makes the announcement to the instance of `identifier` and waits until it was taken, so
// that the hand-over sent afterwards finds the token there. Bounded to a short wait: a bus
// that does not answer costs the launch its focus, not its hand-over.
Result<void> announce_launch_activation(std::string_view identifier,
                                        const LaunchActivation& activation, int launcher_pid);

}  // namespace orvel
