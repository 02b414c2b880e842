#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"

namespace orvel {

// How to start one child process. Nothing is looked up through PATH and no shell is involved.
struct SpawnRequest {
  std::string program;                   // the path that is executed
  std::vector<std::string> arguments;    // argv, argv[0] first; must not be empty
  std::vector<std::string> environment;  // "NAME=value" entries, exactly what the child gets
  bool stdin_to_null = false;
  bool stdout_to_null = false;
  bool stderr_to_null = false;
  // Duplicated onto the child's standard error (a pipe's write end, say); wins over
  // stderr_to_null. The caller keeps and closes its own copy.
  std::optional<int> stderr_fd;
  // The same for standard input and output; they win over stdin_to_null and stdout_to_null.
  std::optional<int> stdin_fd;
  std::optional<int> stdout_fd;
  // Descriptors handed to the child: {descriptor here, its number in the child}. Child numbers
  // are 3 or more and distinct; take them low (3, 4, ...). The child gets no other descriptor
  // from 3 up, whether or not it is close-on-exec here: what a library opened carelessly, or
  // what another thread is handing to a child of its own at that moment, stays in this process.
  std::vector<std::pair<int, int>> inherit;
  // The child leads a session of its own, without a controlling terminal.
  bool new_session = false;
  // The child starts with default signal dispositions and an empty mask, whatever this process
  // did to its own (Orvel ignores SIGPIPE, for one).
  bool default_signals = false;
};

// Starts the child and returns its process id. Every step of preparing it is checked; a failure
// is "<program>: <system's text>", or "<program>: cannot hand over a descriptor as <n>" for a
// child number below 3 or given twice.
Result<pid_t> spawn_process(const SpawnRequest& request);

// Waits for the child to end, resuming a wait that a signal interrupted; returns the wait status.
Result<int> wait_for_process(pid_t pid);

}  // namespace orvel
