#include "update/update_task.h"

#include <chrono>
#include <string>

#include "platform/process/runtime.h"
#include "update/update_iteration.h"
#include "update/update_log.h"

namespace orvel {

namespace {
constexpr std::chrono::seconds kFirstDelay{20};
constexpr std::chrono::seconds kInterval{21600};
}  // namespace

void start_update_task(const AppHandle& app, const EmbeddedConfig& config) {
  AppHandle task_app = app;
  app.runtime().spawn(
      [task_app, &config](std::stop_token stop) { run_update_task(task_app, config, stop); });
}

void run_update_task(const AppHandle& app, const EmbeddedConfig& config, std::stop_token stop) {
  if (!app.runtime().sleep_for(kFirstDelay, stop)) {
    return;
  }
  while (true) {
    // The interval counts from the end of an iteration, so a dialog left open pushes the
    // next check back and checks never overlap.
    if (auto done = run_update_iteration(app, config, stop); !done) {
      write_update_log("check failed: " + done.error().message);
    }
    if (!app.runtime().sleep_for(kInterval, stop)) {
      return;
    }
  }
}

}  // namespace orvel
