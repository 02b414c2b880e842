#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace orvel {

// Called on the reaper thread with the child's wait status once it has exited.
using ChildExitHandler = std::function<void(int wait_status)>;

// Starts `program` (a path) with `arguments` (argv[0] first) directly, without a shell, with
// standard input, output and error on the null device. Returns at once: a detached thread
// waits for the child, so it leaves no zombie and the caller is never held up by a launcher
// that lingers. `on_exit`, when given, runs on that thread after the child was reaped.
Result<pid_t> launch_detached(const std::string& program, const std::vector<std::string>& arguments,
                              ChildExitHandler on_exit = {});

// Starts the program the same way and waits for it to exit, resuming a wait that a signal
// interrupted. Returns the child's wait status.
Result<int> launch_and_wait(const std::string& program, const std::vector<std::string>& arguments);

// Finds an executable: `preferred` when it is executable, otherwise `name` in the directories
// of PATH. Nothing when neither is found.
std::optional<std::string> find_executable(std::string_view preferred, std::string_view name);

}  // namespace orvel
