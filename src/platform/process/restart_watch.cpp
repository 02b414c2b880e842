/*
 * Restarts a program and learns through a pipe whether the new process came up. start_and_watch
 * makes the pipe, and spawn_restarted passes the write end to the child and names its number in an
 * environment variable. The child picks it up in take_from_environment and writes one byte in
 * report_running. On the reading side a byte means running, end of file counts as a failure, and
 * silence up to the deadline gets the child killed.
 */
#include "platform/process/restart_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "platform/process/own_environment.h"
#include "platform/process/spawn.h"
#include "support/unique_fd.h"

namespace orvel {
namespace {

// Gives the start of a sentence that start_and_watch completes, as in "it exited with status 1
// before it was running".
std::string status_text(int status) {
  if (WIFEXITED(status)) return "it exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
  return "it ended";
}

}  // namespace

Result<pid_t> spawn_restarted(const std::string& executable,
                              const std::vector<std::string>& arguments, std::optional<int> fd) {
  SpawnRequest request;
  request.program = executable;
  request.arguments = arguments;
  // Makes sure there is an element 0 for the next line to overwrite.
  if (request.arguments.empty()) request.arguments.emplace_back();
  request.arguments[0] = executable;
  request.environment = inherited_environment();
  // Dropped even when no descriptor is handed over, since the variable would then point the child
  // at a number it was not given. The "=" spares variables whose names merely begin the same way.
  std::erase_if(request.environment, [](const std::string& entry) {
    return entry.starts_with(std::string(kRestartHealthVariable) + "=");
  });
  if (fd) {
    request.inherit.emplace_back(*fd, kRestartHealthChildFd);
    request.environment.push_back(std::string(kRestartHealthVariable) + "=" +
                                  std::to_string(kRestartHealthChildFd));
  }
  // A session of its own takes the child out of this process's group, so a signal sent to that
  // group, such as Ctrl+C in a terminal, does not reach it.
  request.new_session = true;
  return spawn_process(request);
}

WatchOutcome start_and_watch(const std::string& executable,
                             const std::vector<std::string>& arguments,
                             std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {false, "no pipe to watch it: " + std::generic_category().message(errno)};
  }
  // Both ends stay close-on-exec here; only the new process gets the write end, handed over by
  // the spawn itself. This process closes its copy straight after, so the read end sees the
  // end of the file as soon as the new process is gone.
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  Result<pid_t> pid = spawn_restarted(executable, arguments, write_end.get());
  write_end.reset();
  if (!pid) {
    return {false, "it could not be started: " + pid.error().message};
  }
  // Fixed once, so that rounds repeated after a signal do not extend the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  WatchOutcome outcome;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(*pid, SIGKILL);
      // A limit of 30000 ms reads as "30 seconds", one of 1500 ms as "1500 ms".
      outcome = {false,
                 "it did not report running within " +
                     (limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " seconds"
                                                : std::to_string(limit.count()) + " ms")};
      break;
    }
    // poll also reports a hang-up without being asked for it, so the closing of the last write end
    // wakes it just as a byte does.
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Goes round again so that the deadline check above is the one place that kills the child.
    if (ready == 0) continue;
    char byte = 0;
    const ssize_t n = ::read(read_end.get(), &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1) {
      outcome = {true, {}};
      break;
    }
    // End of file: the child ended without reporting.
    outcome = {false, "it ended before it was running"};
    break;
  }
  read_end.reset();
  if (!outcome.running) {
    int status = 0;
    // Waiting reaps the failed child. The status replaces only the end-of-file reason; after a
    // kill it would just name the signal and hide the timeout.
    if (::waitpid(*pid, &status, 0) == *pid && outcome.why == "it ended before it was running") {
      outcome.why = status_text(status) + " before it was running";
    }
  }
  return outcome;
}

RestartHealthChannel RestartHealthChannel::take_from_environment() {
  const char* text = std::getenv(kRestartHealthVariable);
  if (text == nullptr) return {};
  int fd = -1;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, fd);
  ::unsetenv(kRestartHealthVariable);
  // The whole text has to be a number, so "3x" is refused, and so are 0 to 2, the standard
  // streams.
  if (ec != std::errc() || ptr != end || fd < 3) return {};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return {};
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return RestartHealthChannel(UniqueFd(fd));
}

void RestartHealthChannel::report_running() {
  if (!fd_) return;
  const char byte = '1';
  while (::write(fd_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  // Leaves the channel empty, so a second call does nothing.
  fd_.reset();
}

}  // namespace orvel
