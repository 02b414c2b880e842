#pragma once

#include <string>

#include "config/embedded_config.h"
#include "platform/toolkit/app.h"
#include "platform/toolkit/window.h"
#include "support/error.h"

namespace orvel {

// Creates the main window, labelled "main", showing APP_ORIGIN; hidden when ORVEL_START_HIDDEN
// is set or for a background start.
Result<Window> build_main_window(const AppHandle& app, const EmbeddedConfig& config,
                                 bool background = false);
// Brings the main window back: unminimise, show, focus; recreates it when it is missing. The
// desktop's activation token, when there is one, lets the window take the focus.
void show_main_window(const AppHandle& app, const EmbeddedConfig& config,
                      const std::string& activation_token = {});

}  // namespace orvel
