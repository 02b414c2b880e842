#pragma once

#include <string>
#include <vector>

#include "config/embedded_config.h"
#include "platform/desktop/single_instance.h"
#include "platform/toolkit/app.h"
#include "support/error.h"

namespace orvel {

// The setup hook: menu, menu handler, main window, update task, in this order. `config` must
// outlive the application. `background`: the launch asked for a background start.
Result<void> setup_app(const AppHandle& app, const EmbeddedConfig& config, bool background = false);
void handle_run_event(const AppHandle& app, const EmbeddedConfig& config, const RunEvent& event);
// `activation_token` is the one the launch got from its desktop, when it passed one on.
void handle_second_instance(const AppHandle& app, const EmbeddedConfig& config,
                            const std::vector<std::string>& args,
                            const std::string& working_directory,
                            const std::string& activation_token = {});

// The five platform services, in the order they are registered. `claim` is the launch's
// single-instance rendezvous, which the first service serves. `config` must outlive them.
std::vector<Service> platform_services(SingleInstance::Claim claim, const EmbeddedConfig& config);

}  // namespace orvel
