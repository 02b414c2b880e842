#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/embedded_config.h"
#include "platform/app.h"
#include "support/error.h"

namespace orvel {

// A platform service as the application builder registers it.
struct Service {
  std::string name;
  // Added to every top-level document at document start, before the window's own scripts.
  std::string page_script;
  // Runs while the application is built, in registration order, before the setup hook.
  // Answering false stops the build: this process handed over and exits with status 0.
  std::function<Result<bool>(const AppHandle&)> init;
  // Runs once the event loop has ended, before the process exits or restarts.
  std::function<void()> on_exit;
};

using SetupHook = std::function<Result<void>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

class ApplicationBuilder {
 public:
  ApplicationBuilder& add_service(Service service);
  ApplicationBuilder& setup(SetupHook hook);

  // Builds the application from the configuration: initialises the services in order (a
  // process that hands over exits here with status 0), then calls the setup hook.
  Result<AppHandle> build(const EmbeddedConfig& config, int argc, char** argv);

 private:
  std::vector<Service> services_;
  SetupHook setup_;
};

// Runs the event loop on the main thread. When the loop ends the services are released and
// the process exits with the requested code (or restarts); this never returns.
[[noreturn]] void run_event_loop(const AppHandle& app, RunEventHandler handler);

}  // namespace orvel
