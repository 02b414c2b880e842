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

int health_fd = -1;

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
  if (request.arguments.empty()) request.arguments.emplace_back();
  request.arguments[0] = executable;
  request.environment = inherited_environment();
  std::erase_if(request.environment, [](const std::string& entry) {
    return entry.starts_with(std::string(kRestartHealthVariable) + "=");
  });
  if (fd) {
    request.environment.push_back(std::string(kRestartHealthVariable) + "=" + std::to_string(*fd));
  }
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
  // The child gets a copy of the write end without close-on-exec; this process keeps none, so
  // the read end sees the end of the file as soon as the child is gone.
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // Without the channel the new process could never report, so that is a failure too.
  UniqueFd inherited(::fcntl(write_end.get(), F_DUPFD, 3));
  if (!inherited) {
    return {false, "no pipe to watch it: " + std::generic_category().message(errno)};
  }
  write_end.reset();
  Result<pid_t> pid = spawn_restarted(executable, arguments, inherited.get());
  inherited.reset();
  if (!pid) {
    return {false, "it could not be started: " + pid.error().message};
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  WatchOutcome outcome;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(*pid, SIGKILL);
      outcome = {false,
                 "it did not report running within " +
                     (limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " seconds"
                                                : std::to_string(limit.count()) + " ms")};
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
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
    if (::waitpid(*pid, &status, 0) == *pid && outcome.why == "it ended before it was running") {
      outcome.why = status_text(status) + " before it was running";
    }
  }
  return outcome;
}

void take_restart_health_channel() {
  const char* text = std::getenv(kRestartHealthVariable);
  if (text == nullptr) return;
  int fd = -1;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, fd);
  ::unsetenv(kRestartHealthVariable);
  if (ec != std::errc() || ptr != end || fd < 3) return;
  // Only a pipe counts: a stray number must not make Orvel write into some other file.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  health_fd = fd;
}

void report_running() {
  if (health_fd < 0) return;
  const char byte = '1';
  while (::write(health_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(health_fd);
  health_fd = -1;
}

}  // namespace orvel
