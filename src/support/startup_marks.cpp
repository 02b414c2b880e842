#include "support/startup_marks.h"

#ifdef ORVEL_STARTUP_MARKS
#include <time.h>

#include <cstdio>
#endif

namespace orvel {

void mark_startup([[maybe_unused]] const char* step) {
#ifdef ORVEL_STARTUP_MARKS
  // The benchmark's server stamps requests with the same clock, so both timelines line up.
  // The processor time hardly moves with other work on the machine, the clock does.
  timespec now{};
  timespec cpu{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  std::fprintf(stderr, "startup-mark %s %lld.%09ld %lld.%09ld\n", step,
               static_cast<long long>(now.tv_sec), now.tv_nsec, static_cast<long long>(cpu.tv_sec),
               cpu.tv_nsec);
  std::fflush(stderr);
#endif
}

}  // namespace orvel
