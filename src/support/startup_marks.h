#pragma once

namespace orvel {

// Writes "startup-mark STEP SECONDS CPU" on standard error when the program is built for the
// start-up timeline benchmark (CMake option ORVEL_STARTUP_MARKS, off by default): the time on
// the monotonic clock and the processor time the process has used so far, both in seconds.
// In every other build it does nothing. Steps are short names without spaces.
void mark_startup(const char* step);

}  // namespace orvel
