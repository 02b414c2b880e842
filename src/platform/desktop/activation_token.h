#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

// The activation token a desktop gives a launch, so that the window the launch leads to may
// take the focus from the application the user was in. Launchers pass it in one of two
// environment variables: XDG_ACTIVATION_TOKEN (an xdg-activation token, Wayland) or
// DESKTOP_STARTUP_ID (an X11 startup-notification id; some desktops put an xdg-activation
// token there on Wayland too).

// The longest token accepted; real ones are well under a hundred bytes.
inline constexpr std::size_t kMaxActivationTokenBytes = 512;

// A token is passed on only when it is 1 to kMaxActivationTokenBytes printable ASCII
// characters: it goes into D-Bus strings and X11 messages, and anything else is not a token
// any desktop makes.
bool is_activation_token(std::string_view text);

// What a launch was given, each part validated (an invalid one is left empty).
struct LaunchActivation {
  // The token for a Wayland compositor: XDG_ACTIVATION_TOKEN, or DESKTOP_STARTUP_ID when
  // that is the only one set.
  std::string activation_token;
  // The X11 startup-notification id: DESKTOP_STARTUP_ID only.
  std::string desktop_startup_id;

  bool empty() const { return activation_token.empty() && desktop_startup_id.empty(); }
  bool operator==(const LaunchActivation&) const = default;
};

// From the values of XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID (null when unset).
LaunchActivation launch_activation(const char* xdg_activation_token,
                                   const char* desktop_startup_id);
// The same, read from this process's environment.
LaunchActivation launch_activation_from_environment();

// The token that matters on the display the running instance uses: the xdg-activation token
// on Wayland, the startup id on X11. Empty when the launch brought none for that display.
std::string token_for_display(const LaunchActivation& activation, bool wayland);

// The X server time an X11 startup id carries after "_TIME" at its end, if any.
std::optional<std::uint32_t> startup_id_timestamp(std::string_view startup_id);

}  // namespace orvel
