// Runs the single-instance service the way Orvel does, under the identifier in
// ORVEL_SI_PROBE_ID. As the first instance it prints one line {"ready":true,"socket":...}
// and then one JSON line {"args":[...],"cwd":...} for every hand-over it receives, until
// SIGTERM or SIGINT, when it releases the socket and exits 0. A launch that hands over prints
// nothing and exits 0.

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/single_instance.h"

namespace {

std::mutex output_mutex;

void print_line(const nlohmann::json& line) {
  std::lock_guard lock(output_mutex);
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* identifier = std::getenv("ORVEL_SI_PROBE_ID");
  if (identifier == nullptr || *identifier == '\0') {
    std::fprintf(stderr, "orvel_si_probe: set ORVEL_SI_PROBE_ID\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Hand-overs that arrive before the ready line wait for it, so it is always the first line.
  std::unique_lock ready_first(output_mutex);
  auto started = orvel::SingleInstance::start(
      identifier, argc, argv, [](std::vector<std::string> args, std::string cwd, int) {
        print_line(nlohmann::json{{"args", args}, {"cwd", cwd}});
      });
  if (!started) {
    std::fprintf(stderr, "error while building Orvel: %s\n", started.error().message.c_str());
    return 1;
  }
  if (*started == nullptr) return 0;

  std::fprintf(
      stdout, "%s\n",
      nlohmann::json{{"ready", true}, {"socket", (*started)->socket_path()}}.dump().c_str());
  std::fflush(stdout);
  ready_first.unlock();
  int received = 0;
  sigwait(&stop_signals, &received);
  (*started)->release();
  return 0;
}
