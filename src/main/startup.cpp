#include "main/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/embedded_config.h"
#include "main/app_setup.h"
#include "main/command_line.h"
#include "platform/process/process.h"
#include "platform/process/restart_watch.h"
#include "platform/toolkit/app.h"
#include "update/administrator_install.h"

namespace orvel {
namespace {

struct AssemblyResult {
  std::optional<Result<EmbeddedConfig>> config;
};

void* assemble_on_thread(void* data) {
  static_cast<AssemblyResult*>(data)->config = assemble_embedded_config();
  return nullptr;
}

// The configuration is assembled on a thread with an 8 MiB stack, joined before going on.
// Without one the program exits, after giving up the rendezvous in `claim`.
EmbeddedConfig assemble_configuration(SingleInstance::Claim& claim) {
  AssemblyResult result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, assemble_on_thread, &result);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    std::fprintf(stderr,
                 "failed to spawn a thread with an 8 MiB stack to assemble the "
                 "compiled-in context\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!result.config || !*result.config) {
    std::fprintf(stderr, "failed to create the compiled-in context: %s\n",
                 result.config ? (*result.config).error().message.c_str() : "no result");
    // exit skips the destructors of this thread's objects, the claim among them: its socket
    // file would be left at the rendezvous with nobody listening.
    claim = SingleInstance::Claim{};
    std::exit(101);
  }
  return std::move(**result.config);
}

}  // namespace

int run_orvel(int argc, char** argv, SingleInstance::Claim claim, RestartHealthChannel health) {
  prepare_process();
  // Built once here and handed down by reference. This function never returns once the
  // loop runs (the process exits from it), so the configuration outlives every thread.
  const EmbeddedConfig config = assemble_configuration(claim);
  ApplicationBuilder builder;
  for (Service& service : platform_services(std::move(claim), config)) {
    builder.add_service(std::move(service));
  }
  const bool background = asks_for_background(argc, argv);
  builder.setup(
      [&config, background](const AppHandle& app) { return setup_app(app, config, background); });
  // The administrator install runs this executable as root through polkit; it never gets as
  // far as the toolkit.
  if (argc >= 2 && std::string_view(argv[1]) == kAdministratorInstallFlag) {
    return administrator_install_main(std::vector<std::string>(argv + 2, argv + argc), config);
  }

  auto app = builder.build(config, argc, argv);
  if (!app) {
    std::fprintf(stderr, "error while building Orvel: %s\n", app.error().message.c_str());
    std::abort();
  }
  // The listener is up and the main window built: a restart after an update has succeeded.
  health.report_running();
  run_event_loop(*app, [&config](const AppHandle& handle, const RunEvent& event) {
    handle_run_event(handle, config, event);
  });
}

}  // namespace orvel
