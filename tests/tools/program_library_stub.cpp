// A program library that stands in for the real one beside a copy of the launcher: its entry
// only says that it was called. Built with the build tag of the local program
// (STUB_OF_THIS_BUILD), with another tag (STUB_BUILD_TAG), and without one.

#include <cstdio>

#ifdef STUB_OF_THIS_BUILD
#include "orvel_build_tag.h"
#define STUB_BUILD_TAG ORVEL_BUILD_TAG
#endif

#ifdef STUB_BUILD_TAG
extern "C" __attribute__((visibility("default"))) const char* orvel_build_tag() {
  return STUB_BUILD_TAG;
}
#endif

extern "C" __attribute__((visibility("default"))) int orvel_program_main(int, char**, void*,
                                                                         void*) {
  std::puts("the entry was called");
  return std::fflush(stdout) == 0 ? 0 : 1;
}
