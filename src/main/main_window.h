#pragma once

#include <string>

#include "config/embedded_config.h"
#include "platform/toolkit/app.h"
#include "support/error.h"

namespace orvel {

// Creates the main window, labelled "main", showing APP_ORIGIN.
Result<Window> build_main_window(const AppHandle& app, const EmbeddedConfig& config);
// Brings the main window back: unminimise, show, focus; recreates it when it is missing. A
// desktop's activation token, when one came with the request, lets it take the focus.
void show_main_window(const AppHandle& app, const EmbeddedConfig& config,
                      const std::string& activation_token = {});

}  // namespace orvel
