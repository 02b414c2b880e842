#pragma once

// Bringing a window forward with a desktop's activation token. Kept apart from the rest of the
// backend because it needs the Wayland and X11 headers of GDK, whose X11 macros must not leak.

#include <gtk/gtk.h>

#include <string>

namespace orvel {

// Restores, shows and presents `window` with one activation request, carrying `token` when it
// is one. On X11 the token's startup sequence is completed as well.
void present_with_activation_token(GtkWindow* window, const std::string& token);

// Whether the default display speaks Wayland (otherwise X11, or none yet).
bool default_display_is_wayland();

}  // namespace orvel
