#pragma once

namespace orvel {

// The program entry: prepares the process, assembles the configuration, builds the
// application and runs the event loop. Does not return normally.
int run_orvel(int argc, char** argv);

}  // namespace orvel
