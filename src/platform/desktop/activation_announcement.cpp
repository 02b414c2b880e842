#include "platform/desktop/activation_announcement.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/desktop/session_bus.h"

namespace orvel {

namespace {

// Long enough for a busy running instance to dispatch the call, short enough that its
// listener (which gives a connection two seconds for its message) still takes the hand-over.
// It covers the whole call, the connection to the bus included: a hung bus costs no more.
constexpr std::chrono::milliseconds kAnnouncementLimit{1000};

}  // namespace

dbus::Dictionary announcement_platform_data(const LaunchActivation& activation, int launcher_pid) {
  dbus::Dictionary data;
  if (!activation.activation_token.empty()) {
    data.emplace_back("activation-token", activation.activation_token);
  }
  if (!activation.desktop_startup_id.empty()) {
    data.emplace_back("desktop-startup-id", activation.desktop_startup_id);
  }
  data.emplace_back(std::string(kHandOverPidKey), static_cast<std::uint32_t>(launcher_pid));
  return data;
}

Result<void> announce_launch_activation(std::string_view identifier,
                                        const LaunchActivation& activation, int launcher_pid) {
  const dbus::MethodCall call{.destination = std::string(identifier),
                              .path = dbus::application_object_path(identifier),
                              .interface = "org.freedesktop.Application",
                              .member = "Activate",
                              .argument = announcement_platform_data(activation, launcher_pid),
                              .no_auto_start = true};
  return call_on_session_bus(call, kAnnouncementLimit);
}

}  // namespace orvel
