#pragma once

#include "platform/desktop/single_instance.h"
#include "platform/process/restart_watch.h"

namespace orvel {

// The program entry: prepares the process, assembles the configuration, builds the
// application and runs the event loop. `claim` is the single-instance rendezvous the launcher
// already holds, `health` the restart health channel it took. Does not return normally.
int run_orvel(int argc, char** argv, SingleInstance::Claim claim, RestartHealthChannel health);

}  // namespace orvel
