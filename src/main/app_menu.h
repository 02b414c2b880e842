#pragma once

#include <atomic>
#include <functional>

#include "platform/toolkit/app.h"
#include "platform/toolkit/menu.h"
#include "platform/toolkit/window.h"
#include "support/error.h"

namespace orvel {

// Set only by the Quit item, never cleared; while false a close request hides the window.
extern std::atomic<bool> quit_requested;

// The menu: "Orvel" (the "Start at Login" check item, whose state `start_at_login_checked`
// reads, then Quit Orvel), "Edit" and "Window".
Result<Menu> build_app_menu(const AppHandle& app, std::function<bool()> start_at_login_checked);
void handle_menu_event(const AppHandle& app, const MenuEvent& event);
void handle_main_window_event(const Window& window, WindowEvent& event);

}  // namespace orvel
