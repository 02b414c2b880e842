/*
 * Reduces the two launch variables to checked tokens, picks the one that suits the display, and
 * reads the time out of a startup id. Validation happens once, in launch_activation;
 * token_for_display hands the strings on without looking at them again.
 */
#include "platform/desktop/activation_token.h"

#include <charconv>
#include <cstdlib>

namespace orvel {

bool is_activation_token(std::string_view text) {
  if (text.empty() || text.size() > kMaxActivationTokenBytes) return false;
  for (const char c : text) {
    // Holds for signed and unsigned char alike: a byte of 0x80 or more is either negative or above
    // 0x7e.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

LaunchActivation launch_activation(const char* xdg_activation_token,
                                   const char* desktop_startup_id) {
  LaunchActivation activation;
  if (desktop_startup_id != nullptr && is_activation_token(desktop_startup_id)) {
    activation.desktop_startup_id = desktop_startup_id;
  }
  // A malformed value takes the same fallback as an unset one.
  if (xdg_activation_token != nullptr && is_activation_token(xdg_activation_token)) {
    activation.activation_token = xdg_activation_token;
  } else {
    // GNOME puts its xdg-activation token in DESKTOP_STARTUP_ID, also on Wayland.
    activation.activation_token = activation.desktop_startup_id;
  }
  return activation;
}

LaunchActivation launch_activation_from_environment() {
  return launch_activation(std::getenv("XDG_ACTIVATION_TOKEN"), std::getenv("DESKTOP_STARTUP_ID"));
}

std::string token_for_display(const LaunchActivation& activation, bool wayland) {
  return wayland ? activation.activation_token : activation.desktop_startup_id;
}

std::optional<std::uint32_t> startup_id_timestamp(std::string_view startup_id) {
  const std::size_t marker = startup_id.rfind("_TIME");
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view digits = startup_id.substr(marker + 5);
  if (digits.empty()) return std::nullopt;
  std::uint32_t time = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
  // The digits must reach the end and fit 32 bits: "x_TIME42" gives 42, "x_TIME42a" and
  // "x_TIME4294967296" give nothing.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return time;
}

}  // namespace orvel
