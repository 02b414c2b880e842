#include "support/startup_marks.h"

#ifdef ORVEL_STARTUP_MARKS
#include <time.h>

#include <cstdio>
#endif

namespace orvel {

void mark_startup([[maybe_unused]] const char* step) {
#ifdef ORVEL_STARTUP_MARKS
  // The benchmark's server stamps requests with the same clock, so both timelines line up.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "startup-mark %s %lld.%09ld\n", step, static_cast<long long>(now.tv_sec),
               now.tv_nsec);
  std::fflush(stderr);
#endif
}

}  // namespace orvel
