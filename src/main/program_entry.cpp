// The entry of the program library that the `orvel` launcher loads in the first instance, and
// the tag of the build it comes from, which the launcher checks first.
#include <utility>

#include "main/startup.h"
#include "orvel_build_tag.h"
#include "platform/desktop/single_instance.h"
#include "platform/process/restart_watch.h"

extern "C" __attribute__((visibility("default"))) const char* orvel_build_tag() {
  return ORVEL_BUILD_TAG;
}

extern "C" __attribute__((visibility("default"))) int orvel_program_main(
    int argc, char** argv, orvel::SingleInstance::Claim* claim,
    orvel::RestartHealthChannel* health) {
  orvel::SingleInstance::Claim taken;
  if (claim != nullptr) {
    taken = std::move(*claim);
  }
  orvel::RestartHealthChannel channel;
  if (health != nullptr) {
    channel = std::move(*health);
  }
  return orvel::run_orvel(argc, argv, std::move(taken), std::move(channel));
}
