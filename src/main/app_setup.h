#pragma once

#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/application.h"
#include "platform/single_instance.h"
#include "support/error.h"

namespace orvel {

// The setup hook: menu, menu handler, main window, update task, in this order.
Result<void> setup_app(const AppHandle& app);
void handle_run_event(const AppHandle& app, const RunEvent& event);
void handle_second_instance(const AppHandle& app, const std::vector<std::string>& args,
                            const std::string& working_directory);

// The five platform services, in the order they are registered. `claim` is the launch's
// single-instance rendezvous, which the first service serves.
std::vector<Service> platform_services(SingleInstance::Claim claim);

}  // namespace orvel
