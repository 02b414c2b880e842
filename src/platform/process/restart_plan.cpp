/*
 * Carries a restart through: the new executable is started and watched, then either the success
 * hook runs or the failure hook names a replacement, which is started without being watched.
 */
#include "platform/process/restart_plan.h"

#include <optional>

namespace orvel {

RestartOperations process_restart_operations() {
  RestartOperations operations;
  operations.start_and_watch =
      [](const std::string& executable, const std::vector<std::string>& arguments,
         std::chrono::milliseconds limit) { return start_and_watch(executable, arguments, limit); };
  // No health descriptor is passed, so the replacement has no channel to report on and nothing
  // waits for it.
  operations.spawn = [](const std::string& executable, const std::vector<std::string>& arguments) {
    return spawn_restarted(executable, arguments);
  };
  return operations;
}

RestartEnd carry_out_restart(const RestartPlan& plan, const std::vector<std::string>& arguments,
                             const RestartOperations& operations) {
  const WatchOutcome outcome = operations.start_and_watch(plan.executable, arguments, plan.limit);
  if (outcome.running) {
    if (plan.on_running) plan.on_running();
    return RestartEnd::Running;
  }
  if (!plan.on_failed) return RestartEnd::NoReplacement;
  // The hook has to finish before the spawn, since its result is the executable to start.
  const std::optional<std::string> replacement = plan.on_failed(outcome.why);
  if (!replacement) return RestartEnd::NoReplacement;
  // The replacement gets the same arguments; spawn_restarted puts the replacement's own path in
  // argv[0].
  const Result<pid_t> started = operations.spawn(*replacement, arguments);
  if (started) return RestartEnd::ReplacementStarted;
  if (plan.on_replacement_failed) plan.on_replacement_failed(started.error().message);
  return RestartEnd::ReplacementFailed;
}

}  // namespace orvel
