#pragma once

#include <stop_token>
#include <string>

#include "config/embedded_config.h"
#include "platform/toolkit/app.h"
#include "support/error.h"
#include "update/update_client.h"

namespace orvel {

// One check from endpoint to restart. Returns normally for no update or a declined offer.
Result<void> run_update_iteration(const AppHandle& app, const EmbeddedConfig& config,
                                  std::stop_token stop = {});

// The endpoint of this iteration: ORVEL_UPDATE_ENDPOINT when set to valid Unicode replaces
// the whole URL; otherwise the one built from the compiled-in base URL. Either must be an
// absolute https URL.
Result<std::string> iteration_endpoint(const EmbeddedConfig& config);

// The consent question, shown in a native dialog while a blocking worker waits.
std::string install_question(const UpdateOffer& offer);
Result<bool> ask_to_install(const AppHandle& app, const UpdateOffer& offer);

}  // namespace orvel
