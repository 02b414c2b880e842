#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/unique_fd.h"

namespace orvel {

// How a restart after an update proves itself. The old process starts the new one with one end
// of a pipe, named in this variable; the new one writes a byte on it once it runs (its
// single-instance listener is up and its main window was built). Until then the old process
// keeps the previous release, so that a release that cannot start is rolled back instead of
// stranding the user with a program that can never update itself again.
inline constexpr const char* kRestartHealthVariable = "ORVEL_RESTART_HEALTH_FD";

struct RestartPlan {
  std::string executable;
  // How long the new process has to report that it runs.
  std::chrono::milliseconds limit{std::chrono::seconds(30)};
  // Runs in the old process once the new one reported that it runs.
  std::function<void()> on_running;
  // Runs in the old process when the new one could not be started, ended, or stayed silent past
  // the limit (it is then killed); `why` says which. Returns the executable to start in its
  // place (the previous release, put back), or nothing.
  std::function<std::optional<std::string>(const std::string& why)> on_failed;
  // Told when that replacement could not be started either.
  std::function<void(const std::string& why)> on_replacement_failed;
};

struct WatchOutcome {
  bool running = false;
  std::string why;  // for a failure: what happened
};

// The descriptor number the new process finds the channel at; the variable names it.
inline constexpr int kRestartHealthChildFd = 3;

// Starts `executable` with `arguments` (argv[0] first) in a session of its own, with the
// inherited environment and, when `health_fd` (a descriptor of this process) is given, that
// descriptor as kRestartHealthChildFd and the variable naming it. Standard error is shared
// with this process, so the new one's log lines go where the old one's went.
Result<pid_t> spawn_restarted(const std::string& executable,
                              const std::vector<std::string>& arguments,
                              std::optional<int> health_fd = std::nullopt);

// Starts the executable and waits until it reports that it runs, ends, or `limit` passes. Only
// the new process gets the pipe: children that other threads start meanwhile (a browser for a
// link, say) do not, so the end of the new process is seen when it happens.
WatchOutcome start_and_watch(const std::string& executable,
                             const std::vector<std::string>& arguments,
                             std::chrono::milliseconds limit);

// The new process's side. The launcher takes it from the environment before its
// single-instance step: a launch that hands over to a running instance has done what the
// restart asked for, and reports running before it exits; otherwise the channel goes on to
// the program library, which reports once its listener is up and its main window built.
class RestartHealthChannel {
 public:
  RestartHealthChannel() = default;
  // Reads and removes the variable (call it before any thread starts) so that nothing Orvel
  // starts inherits it. Empty for a process that was not restarted, or when the variable
  // names no pipe: a stray number must not make Orvel write into some other file.
  static RestartHealthChannel take_from_environment();
  // Writes the byte once and closes the descriptor; nothing for an empty channel.
  void report_running();
  bool empty() const { return !fd_; }

 private:
  explicit RestartHealthChannel(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace orvel
