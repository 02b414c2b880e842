#pragma once

namespace orvel {

// Writes "startup-mark STEP SECONDS" (CLOCK_MONOTONIC) on standard error when the program is
// built for the start-up timeline benchmark (CMake option ORVEL_STARTUP_MARKS, off by
// default); in every other build it does nothing. Steps are short names without spaces.
void mark_startup(const char* step);

}  // namespace orvel
