#pragma once

#include <filesystem>
#include <optional>

#include "platform/toolkit/app.h"

namespace orvel {

// The icon folder of the bundle that holds the executable (Orvel.app/Contents/Resources/icons
// for Orvel.app/Contents/MacOS/orvel), when it runs from one; nothing for an installed copy,
// whose icon comes from the system's icon theme.
std::optional<std::filesystem::path> bundle_icon_folder(const std::filesystem::path& executable);

// Lets the icon theme find the bundle's own icon, so that a bundle that was never installed
// shows Orvel's icon on its window too.
void offer_bundle_icon(const AppHandle& app);

}  // namespace orvel
