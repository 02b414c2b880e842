// Starts a program the way Orvel restarts into a newly installed release, watches it as Orvel
// does and prints the outcome as one JSON line {"running":...,"why":...}.
// Usage: orvel_restart_probe <limit in ms> <executable> [arguments...]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/restart_watch.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: orvel_restart_probe <limit in ms> <executable> [arguments...]\n");
    return 2;
  }
  const std::chrono::milliseconds limit(std::strtol(argv[1], nullptr, 10));
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  const orvel::WatchOutcome outcome = orvel::start_and_watch(argv[2], arguments, limit);
  std::printf("%s\n",
              nlohmann::json{{"running", outcome.running}, {"why", outcome.why}}.dump().c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
