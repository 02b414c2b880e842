#pragma once

// Whether the window and its pages are drawn dark or light, as the desktop asks. Desktops state
// the preference through the settings portal ("color-scheme" in the "org.freedesktop.appearance"
// namespace); the toolkit backend reads it and applies the choice made here.

#include <cstdint>
#include <optional>

namespace orvel {

enum class StyleChoice {
  Dark,
  Light,
  // The desktop states no preference, or one this program does not know: the toolkit's own
  // setting (its configuration file, the X settings daemon) stands.
  ToolkitOwn,
};

// The choice for the portal's "color-scheme" value: 1 prefers dark, 2 prefers light, 0 has no
// preference. Nothing stands for a value of another type than the portal's unsigned integer.
StyleChoice style_choice(std::optional<std::uint32_t> color_scheme);

}  // namespace orvel
