#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvel::fuzz {

// A broken property is a crash for libFuzzer: it keeps the input and stops.
inline void require(const std::string& problem) {
  if (problem.empty()) return;
  std::fprintf(stderr, "property broken: %s\n", problem.c_str());
  std::abort();
}

}  // namespace orvel::fuzz
