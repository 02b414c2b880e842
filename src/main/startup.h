#pragma once

#include "platform/desktop/single_instance.h"

namespace orvel {

// The program entry: prepares the process, assembles the configuration, builds the
// application and runs the event loop. `claim` is the single-instance rendezvous the launcher
// already holds. Does not return normally.
int run_orvel(int argc, char** argv, SingleInstance::Claim claim);

}  // namespace orvel
