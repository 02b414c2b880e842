// The entry of the program library that the `orvel` launcher loads in the first instance.
#include <utility>

#include "main/startup.h"
#include "platform/desktop/single_instance.h"

extern "C" __attribute__((visibility("default"))) int orvel_program_main(
    int argc, char** argv, orvel::SingleInstance::Claim* claim) {
  orvel::SingleInstance::Claim taken;
  if (claim != nullptr) {
    taken = std::move(*claim);
  }
  return orvel::run_orvel(argc, argv, std::move(taken));
}
