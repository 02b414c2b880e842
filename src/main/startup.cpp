#include "main/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "config/build_settings.h"
#include "config/embedded_config.h"
#include "main/command_line.h"
#include "main/app_setup.h"
#include "platform/application.h"

namespace orvel {
namespace {

// The package name, also for the local build whose executable has another file name.
constexpr const char* kProcessName = "orvel";

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      const int opened = open("/dev/null", O_RDWR);
      if (opened != fd) {
        std::abort();
      }
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // On Linux the main thread's name is the name of the whole process in ps, top, pgrep and
  // system monitors, so it carries the program's name rather than "main".
  prctl(PR_SET_NAME, kProcessName, 0, 0, 0);
}

struct AssemblyResult {
  std::optional<Result<EmbeddedConfig>> config;
};

void* assemble_on_thread(void* data) {
  static_cast<AssemblyResult*>(data)->config = assemble_embedded_config();
  return nullptr;
}

// The configuration is assembled on a thread with an 8 MiB stack, joined before going on.
EmbeddedConfig assemble_configuration() {
  AssemblyResult result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, assemble_on_thread, &result);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    std::fprintf(stderr, "failed to spawn a thread with an 8 MiB stack to assemble the "
                         "compiled-in context\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!result.config || !*result.config) {
    std::fprintf(stderr, "failed to create the compiled-in context: %s\n",
                 result.config ? (*result.config).error().message.c_str() : "no result");
    std::exit(101);
  }
  return std::move(**result.config);
}

}  // namespace

int run_orvel(int argc, char** argv) {
  // Answered before anything else: they must neither start nor reach a running instance.
  if (auto answer = answer_command_line(argc, argv, "Orvel", build_settings::version)) {
    std::fputs(answer->text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  prepare_process();
  ApplicationBuilder builder;
  for (Service& service : platform_services(argc, argv)) {
    builder.add_service(std::move(service));
  }
  builder.setup(setup_app);
  install_embedded_config(assemble_configuration());

  auto app = builder.build(embedded_config(), argc, argv);
  if (!app) {
    std::fprintf(stderr, "error while building Orvel: %s\n", app.error().message.c_str());
    std::abort();
  }
  run_event_loop(*app, handle_run_event);
}

}  // namespace orvel
