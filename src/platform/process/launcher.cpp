/*
 * Starts programs through spawn_process and looks executables up in PATH. Both launch functions
 * build the same request in spawn and differ in who waits for the child: launch_detached leaves
 * that to a detached thread, which then calls the handler, while launch_and_wait blocks its
 * caller.
 */
#include "platform/process/launcher.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/process/own_environment.h"
#include "platform/process/spawn.h"

namespace orvel {

namespace {

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return fail("no arguments for " + program);
  SpawnRequest request;
  request.program = program;
  request.arguments = arguments;
  // The child gets the user's environment, not the drawing choices Orvel made for itself.
  request.environment = inherited_environment();
  request.stdin_to_null = request.stdout_to_null = request.stderr_to_null = true;
  request.default_signals = true;
  auto pid = spawn_process(request);
  // The message from spawn_process already begins with the program's path, so only the verb goes
  // in front of it.
  if (!pid) return fail("cannot start " + pid.error().message);
  return pid;
}

// A failed wait becomes -1, which cannot be mistaken for the status of a child that exited or was
// ended by a signal.
int wait_for(pid_t pid) { return wait_for_process(pid).value_or(-1); }

}  // namespace

Result<pid_t> launch_detached(const std::string& program, const std::vector<std::string>& arguments,
                              ChildExitHandler on_exit) {
  auto pid = spawn(program, arguments);
  if (!pid) return pid;
  const pid_t child = *pid;
  try {
    std::thread([child, on_exit = std::move(on_exit)] {
      const int status = wait_for(child);
      // Called even when the wait failed, then with -1, so a caller that counts exits, as
      // LaunchQueue does, still gets its slot back.
      if (on_exit) on_exit(status);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): the child runs on unwatched and is reaped only
    // when Orvel ends; the caller learns that it was not watched.
    return fail("cannot watch " + program + ": no thread available");
  }
  return child;
}

Result<int> launch_and_wait(const std::string& program, const std::vector<std::string>& arguments) {
  auto pid = spawn(program, arguments);
  if (!pid) return std::unexpected(pid.error());
  const int status = wait_for(*pid);
  if (status == -1) return fail("cannot wait for " + program);
  return status;
}

std::optional<std::string> find_executable(std::string_view preferred, std::string_view name) {
  if (!preferred.empty()) {
    const std::string path(preferred);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  // A name with a slash is a path and not something to search for. An empty name would make the
  // candidate the directory itself, which can pass the X_OK check.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path_variable = std::getenv("PATH");
  if (!path_variable) return std::nullopt;
  std::string_view directories(path_variable);
  while (true) {
    const std::size_t colon = directories.find(':');
    // With "/usr/bin:/bin" the first round finds the colon at 8 and takes "/usr/bin"; the second
    // finds none, and substr then takes the rest.
    std::string_view directory = directories.substr(0, colon);
    // An empty entry traditionally means the current directory; here it is skipped.
    if (!directory.empty()) {
      std::string candidate(directory);
      candidate += '/';
      candidate += name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    directories.remove_prefix(colon + 1);
  }
}

}  // namespace orvel
