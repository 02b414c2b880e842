#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "platform/app.h"
#include "support/error.h"
#include "update/update_client.h"

namespace orvel {

// Spawns the update task on the runtime and returns at once; nobody waits for it.
void start_update_task(const AppHandle& app);
// The task body: first check after 20 s, then 6 h after the end of each iteration.
void run_update_task(const AppHandle& app, std::stop_token stop);
// One check from endpoint to restart. Returns normally for no update or a declined offer.
Result<void> run_update_iteration(const AppHandle& app, std::stop_token stop = {});

// The endpoint of this iteration: ORVEL_UPDATE_ENDPOINT when set to valid Unicode replaces
// the whole URL; otherwise the one built from the compiled-in base URL. Either must be an
// absolute https URL.
Result<std::string> iteration_endpoint();

// The consent question, shown in a native dialog while a blocking worker waits.
std::string install_question(const UpdateOffer& offer);
Result<bool> ask_to_install(const AppHandle& app, const UpdateOffer& offer);

}  // namespace orvel
