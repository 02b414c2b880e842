#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/process/restart_watch.h"
#include "support/error.h"

namespace orvel {

// The process operations a restart needs, passed in so that the order of the steps can be
// followed without starting anything.
struct RestartOperations {
  // Starts the new release and waits until it reports that it runs, ends, or the limit passes.
  std::function<WatchOutcome(const std::string& executable,
                             const std::vector<std::string>& arguments,
                             std::chrono::milliseconds limit)>
      start_and_watch;
  // Starts a replacement without watching it.
  std::function<Result<pid_t>(const std::string& executable,
                              const std::vector<std::string>& arguments)>
      spawn;
};

// The real ones: start_and_watch and spawn_restarted.
RestartOperations process_restart_operations();

// How a restart ended, as far as the old process saw it.
enum class RestartEnd {
  Running,             // the new release reported that it runs
  NoReplacement,       // it failed and nothing was started in its place
  ReplacementStarted,  // it failed and the replacement was started
  ReplacementFailed,   // it failed and the replacement could not be started either
};

// Carries out `plan` with the program's own arguments: starts the new release and, when it
// does not come up, whatever the plan's failure hook names in its place. Each hook of the plan
// is told what concerns it.
RestartEnd carry_out_restart(const RestartPlan& plan, const std::vector<std::string>& arguments,
                             const RestartOperations& operations);

}  // namespace orvel
