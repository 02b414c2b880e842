#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/toolkit/app.h"
#include "platform/toolkit/app_badge.h"
#include "platform/toolkit/tray.h"

namespace orvel {

struct EmbeddedConfig;

// What an entry of the tray item's menu does.
enum class TrayAction { ShowWindow, StartAtLogin, Quit, None };

// The tray item's menu: "Show Orvel", the "Start at Login" check entry (whose state
// `start_at_login_checked` reads), then "Quit Orvel".
std::vector<TrayMenuEntry> tray_menu_entries(std::function<bool()> start_at_login_checked);
TrayAction tray_action(std::string_view entry_id);

// The tray item: Orvel's icon and title; a click brings the main window back, as a second
// launch does, and its Quit is the menu's Quit. After a background start, a desktop without a
// tray host at that time gets the window shown minimised instead.
TrayItemSpec build_tray_item(const AppHandle& app, const EmbeddedConfig& config,
                             bool background = false);

// What the tray item shows of the application's badge: its count, a mark without a number, or
// nothing.
std::optional<TrayBadge> tray_badge(const AppBadge& badge);

// Offers the tray item to the desktop's tray host (now or whenever one appears).
void offer_tray_item(const AppHandle& app, const EmbeddedConfig& config, bool background = false);

}  // namespace orvel
