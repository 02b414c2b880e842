// The `orvel` executable: a small launcher that links neither the toolkit nor the web engine.
// A launch while Orvel runs hands its arguments over and exits straight away; only the first
// instance loads the program library, which takes over the rendezvous claimed here.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "config/identity.h"
#include "main/command_line.h"
#include "orvel_build_tag.h"
#include "platform/desktop/activation_announcement.h"
#include "platform/desktop/activation_token.h"
#include "platform/desktop/program_library.h"
#include "platform/desktop/single_instance.h"
#include "platform/process/process.h"
#include "platform/process/restart_watch.h"
#include "support/startup_marks.h"
#include "update/administrator_install.h"

namespace {

[[noreturn]] void fail_to_build(const std::string& message) {
  std::fprintf(stderr, "error while building Orvel: %s\n", message.c_str());
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  orvel::mark_startup("main");
  orvel::prepare_process();
  // Taken before any thread exists (it changes the environment) and before the hand-over.
  orvel::RestartHealthChannel health = orvel::RestartHealthChannel::take_from_environment();
  // Answered before anything else: they must neither start nor reach a running instance.
  if (auto answer = orvel::answer_command_line(argc, argv, "Orvel", ORVEL_LAUNCHER_VERSION)) {
    std::fputs(answer->text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // A request to quit reaches a running instance or nobody: it must never start one, and it
  // shows no window, so neither the claim nor the program library is needed.
  if (orvel::asks_to_quit(argc, argv)) {
    auto handed = orvel::SingleInstance::hand_over_if_running(orvel::kBundleIdentifier, argc, argv);
    if (!handed) {
      std::fprintf(stderr, "orvel: cannot ask the running instance to quit: %s\n",
                   handed.error().message.c_str());
      return 1;
    }
    return 0;
  }
  // The administrator's install mode is not a launch of the application: it must never hand
  // over to (or wait for) an instance, so it goes straight to the program.
  if (argc >= 2 && std::string_view(argv[1]) == orvel::kAdministratorInstallFlag) {
    auto program = orvel::load_program_library(ORVEL_PROGRAM_LIBRARY, ORVEL_BUILD_TAG);
    if (!program) {
      fail_to_build(program.error().message);
    }
    return (*program)(argc, argv, nullptr, &health);
  }
  // The desktop's activation token reaches the running instance ahead of the hand-over, so
  // that the window this launch brings back may take the focus. Without a token nothing more
  // than the hand-over is sent.
  const orvel::LaunchActivation activation = orvel::launch_activation_from_environment();
  auto claim = orvel::SingleInstance::claim(orvel::kBundleIdentifier, argc, argv, [&activation] {
    if (!activation.empty()) {
      // Without the announcement the window still comes back, only perhaps without focus;
      // the user is told why it did not come forward.
      auto announced = orvel::announce_launch_activation(orvel::kBundleIdentifier, activation,
                                                         static_cast<int>(::getpid()));
      if (!announced) {
        std::fprintf(stderr,
                     "orvel: handing over without the activation token, the window may not "
                     "take the focus: %s\n",
                     announced.error().message.c_str());
      }
    }
  });
  if (!claim) {
    fail_to_build(claim.error().message);
  }
  orvel::mark_startup("claim");
  if (claim->handed_over()) {
    // A restart after an update that finds an instance running (one launched in the gap) has
    // done what it was for: the running instance takes the launch.
    health.report_running();
    return 0;
  }
  // GLib before 2.76 keeps small blocks in slabs of its own that never go back to the system;
  // later versions allocate them with malloc alone. The GLib of Debian 12 is asked to do the
  // same, so that what GDBus spends reading an oversized call from the bus can be given back.
  // GLib reads the choice as the program library loads it; programs Orvel starts later get
  // the environment without it. A value of the user's own is left alone.
  const bool slice_choice = std::getenv("G_SLICE") == nullptr;
  if (slice_choice) ::setenv("G_SLICE", "always-malloc", 0);
  auto program = orvel::load_program_library(ORVEL_PROGRAM_LIBRARY, ORVEL_BUILD_TAG);
  if (slice_choice) ::unsetenv("G_SLICE");
  if (!program) {
    *claim = orvel::SingleInstance::Claim{};  // let the next launch start afresh
    fail_to_build(program.error().message);
  }
  orvel::mark_startup("library");
  return (*program)(argc, argv, &*claim, &health);
}
