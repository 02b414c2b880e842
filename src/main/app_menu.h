#pragma once

#include <atomic>

#include "platform/toolkit/app.h"
#include "support/error.h"

namespace orvel {

// Set only by the Quit item, never cleared; while false a close request hides the window.
extern std::atomic<bool> quit_requested;

Result<Menu> build_app_menu(const AppHandle& app);
void handle_menu_event(const AppHandle& app, const MenuEvent& event);
void handle_main_window_event(const Window& window, WindowEvent& event);

}  // namespace orvel
