#pragma once

#include <stop_token>

#include "config/embedded_config.h"
#include "platform/toolkit/app.h"

namespace orvel {

// Spawns the update task on the runtime and returns at once; nobody waits for it. `config`
// must outlive the task (start-up keeps it for the whole process).
void start_update_task(const AppHandle& app, const EmbeddedConfig& config);
// The task body: first check after 20 s, then 6 h after the end of each iteration.
void run_update_task(const AppHandle& app, const EmbeddedConfig& config, std::stop_token stop);

}  // namespace orvel
