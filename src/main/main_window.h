#pragma once

#include "config/embedded_config.h"
#include "platform/toolkit/app.h"
#include "support/error.h"

namespace orvel {

// Creates the main window, labelled "main", showing APP_ORIGIN.
Result<Window> build_main_window(const AppHandle& app, const EmbeddedConfig& config);
// Brings the main window back: unminimise, show, focus; recreates it when it is missing.
void show_main_window(const AppHandle& app, const EmbeddedConfig& config);

}  // namespace orvel
