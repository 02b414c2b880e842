/*
 * Builds the callbacks that settle an installed update once the restart's outcome is known: keep
 * the new release or bring back the previous one. They capture copies of the restart data and the
 * log function, so they stay usable after update_restart_plan has returned.
 */
#include "update/update_restart.h"

#include <optional>

namespace orvel {

RestartPlan update_restart_plan(const UpdateRestart& restart,
                                std::function<void(const std::string&)> log) {
  RestartPlan plan;
  plan.executable =
      (restart.bundle / "Contents" / "MacOS" / restart.executable.filename()).string();
  plan.on_running = [restart] {
    if (restart.administrator) restart.administrator->confirm_running();
    discard_previous(restart.installed);
  };
  plan.on_failed = [restart, log,
                    exe = plan.executable](const std::string& why) -> std::optional<std::string> {
    Result<void> back;
    if (restart.administrator) {
      Result<std::filesystem::path> returned = restart.administrator->roll_back();
      if (!returned) back = std::unexpected(returned.error());
    } else if (!restart.installed.previous_bundle.empty()) {
      // An empty previous_bundle means nothing was kept, so there is nothing to restore or start.
      back = roll_back_update(restart.bundle, restart.installed);
    } else {
      log("restarting into release " + restart.version + " failed: " + why);
      return std::nullopt;
    }
    if (!back) {
      log("release " + restart.version + " did not start (" + why +
          ") and could not be rolled back: " + back.error().message);
      return std::nullopt;
    }
    log("release " + restart.version + " was rolled back: " + why);
    return exe;
  };
  plan.on_replacement_failed = [log](const std::string& why) {
    log("the previous release could not be started again: " + why);
  };
  return plan;
}

}  // namespace orvel
