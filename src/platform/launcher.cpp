/*
 * Starts external programs as child processes cut off from Orvel's standard streams and signal
 * settings. Both ways of launching share one spawn helper and differ in who waits: a detached
 * thread that reaps the child and then calls a handler, or the calling thread itself. The outcome
 * is a raw wait status either way. A separate lookup turns a program name into a path, since
 * spawning does no PATH search.
 */
#include "platform/launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/own_environment.h"

namespace orvel {

namespace {

// Pairs init with destroy across the early returns in spawn; ready keeps the destructor off an
// object whose init failed.
struct FileActions {
  posix_spawn_file_actions_t actions;
  bool ready = false;
  FileActions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
  ~FileActions() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  bool ready = false;
  SpawnAttributes() { ready = posix_spawnattr_init(&attributes) == 0; }
  ~SpawnAttributes() {
    if (ready) posix_spawnattr_destroy(&attributes);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// The arguments become argv as they stand, so the first one is what the child sees as argv[0];
// hence the refusal of an empty list.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return fail("no arguments for " + program);
  FileActions files;
  if (!files.ready) return fail("cannot prepare the child process");
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    if (posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null", flags, 0) != 0) {
      return fail("cannot prepare the child process");
    }
  }
  // The child starts with default signal handling and an empty mask, whatever the program
  // did to its own (it ignores SIGPIPE, for one).
  SpawnAttributes attributes;
  if (!attributes.ready) return fail("cannot prepare the child process");
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals);
  posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
  // The two signal sets above take effect only with these flags.
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The child gets the user's environment, not the drawing choices Orvel made for itself.
  std::vector<std::string> environment = inherited_environment();
  std::vector<char*> environment_list = environment_pointers(environment);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attributes,
                             argv.data(), environment_list.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail("cannot start " + program + ": " + std::strerror(rc));
  return pid;
}

// Reaps the child, retrying when a signal interrupts the wait. The status is undecoded: on Linux
// an exit code of 3 comes back as 768, to be read with WIFEXITED and WEXITSTATUS. -1 means the
// wait itself failed.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

// The handler runs on the watching thread once the wait is over, possibly before this function has
// returned. An exception leaving it would terminate the program.
Result<pid_t> launch_detached(const std::string& program, const std::vector<std::string>& arguments,
                              ChildExitHandler on_exit) {
  auto pid = spawn(program, arguments);
  if (!pid) return pid;
  const pid_t child = *pid;
  try {
    std::thread([child, on_exit = std::move(on_exit)] {
      const int status = wait_for(child);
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

// Falls back to name when preferred is empty or not executable. With PATH "/opt/bin::/usr/bin" and
// name "tool" it tries /opt/bin/tool, skips the empty entry, then tries /usr/bin/tool.
std::optional<std::string> find_executable(std::string_view preferred, std::string_view name) {
  if (!preferred.empty()) {
    const std::string path(preferred);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path_variable = std::getenv("PATH");
  if (!path_variable) return std::nullopt;
  std::string_view directories(path_variable);
  while (true) {
    const std::size_t colon = directories.find(':');
    // Without a colon left, npos makes this the whole rest: the last entry.
    std::string_view directory = directories.substr(0, colon);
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
