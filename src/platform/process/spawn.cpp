/*
 * Starts a child through posix_spawn with only the chosen descriptors open from 3 up, and waits
 * for children to end. spawn_process checks the request, prepare fills in the file actions and
 * attributes, and hand_over adds the descriptors beyond the standard streams. The child carries
 * out the file actions in the order they were added, so the order of calls here is the order of
 * its dup2s, opens and closes. The posix_spawn functions return their error number, which is
 * passed up until spawn_process turns it into a message.
 */
#include "platform/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "support/unique_fd.h"

// Every descriptor that is not handed over is closed in the child itself, after the dup2s:
// closing in the parent cannot cover descriptors that other threads open meanwhile.
#if defined(__GLIBC__)
#if !__GLIBC_PREREQ(2, 34)
#error "spawn_process needs posix_spawn_file_actions_addclosefrom_np (glibc 2.34 or later)"
#endif
#else
#error "spawn_process needs posix_spawn_file_actions_addclosefrom_np (glibc 2.34 or later)"
#endif

namespace orvel {
namespace {

// The two posix_spawn helper objects, destroyed on every path once initialised.
class FileActions {
 public:
  // A constructor cannot return the error, so it is kept for prepare to check before the object is
  // used, and it tells the destructor whether there is anything to destroy.
  FileActions() { error_ = posix_spawn_file_actions_init(&actions_); }
  ~FileActions() {
    if (error_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  // A copy would lead to the same object being destroyed twice.
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  int init_error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_ = 0;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { error_ = posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() {
    if (error_ == 0) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  int init_error() const { return error_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int error_ = 0;
};

// The first child number of `request.inherit` that is below 3 or given twice.
std::optional<int> misnumbered(const SpawnRequest& request) {
  std::set<int> seen;
  for (const auto& [here, there] : request.inherit) {
    // Numbers 0 to 2 belong to the stream fields of the request. insert gives false for a number
    // already seen, so the pairs {7, 3} and {8, 3} return 3.
    if (there < 3 || !seen.insert(there).second) return there;
  }
  return std::nullopt;
}

// Hands the request's descriptors over and closes the rest from 3 up. Each descriptor is first
// copied here above every child number (close-on-exec), so that no dup2 onto a child number
// replaces a descriptor that a later dup2 still reads; `copies` keeps them until the spawn.
int hand_over(const SpawnRequest& request, FileActions& files, std::vector<UniqueFd>& copies) {
  // Ends up one above the highest child number. For the pairs {7, 3} and {3, 5} it is 6: the
  // copies land at 6 or above, 3 and 5 are filled from them, 4 is closed on its own, and
  // everything from 6 up is closed at the end.
  int first_closed = 3;
  for (const auto& [here, there] : request.inherit)
    first_closed = std::max(first_closed, there + 1);
  for (const auto& [here, there] : request.inherit) {
    UniqueFd copy(::fcntl(here, F_DUPFD_CLOEXEC, first_closed));
    if (!copy) return errno;
    // dup2 leaves the child's number without close-on-exec.
    if (int err = posix_spawn_file_actions_adddup2(files.get(), copy.get(), there); err != 0) {
      return err;
    }
    copies.push_back(std::move(copy));
  }
  // Closes the gaps between the child numbers, which the final closefrom does not reach.
  for (int fd = 3; fd < first_closed; ++fd) {
    const bool handed =
        std::ranges::any_of(request.inherit, [fd](const auto& pair) { return pair.second == fd; });
    if (handed) continue;
    if (int err = posix_spawn_file_actions_addclose(files.get(), fd); err != 0) return err;
  }
  // Added last, because it also closes the child's view of the copies that the dup2s read from.
  return posix_spawn_file_actions_addclosefrom_np(files.get(), first_closed);
}

// Fills in the file actions and attributes; returns the first error number, or 0.
int prepare(const SpawnRequest& request, FileActions& files, SpawnAttributes& attributes,
            std::vector<UniqueFd>& copies) {
  if (int err = files.init_error(); err != 0) return err;
  if (int err = attributes.init_error(); err != 0) return err;
  // For each of the three streams a given descriptor wins over the null device; with neither, the
  // child shares this process's stream.
  if (request.stdin_fd) {
    if (int err = posix_spawn_file_actions_adddup2(files.get(), *request.stdin_fd, STDIN_FILENO);
        err != 0) {
      return err;
    }
  } else if (request.stdin_to_null) {
    if (int err =
            posix_spawn_file_actions_addopen(files.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        err != 0) {
      return err;
    }
  }
  if (request.stdout_fd) {
    if (int err = posix_spawn_file_actions_adddup2(files.get(), *request.stdout_fd, STDOUT_FILENO);
        err != 0) {
      return err;
    }
  } else if (request.stdout_to_null) {
    if (int err =
            posix_spawn_file_actions_addopen(files.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        err != 0) {
      return err;
    }
  }
  if (request.stderr_fd) {
    if (int err = posix_spawn_file_actions_adddup2(files.get(), *request.stderr_fd, STDERR_FILENO);
        err != 0) {
      return err;
    }
  } else if (request.stderr_to_null) {
    if (int err =
            posix_spawn_file_actions_addopen(files.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        err != 0) {
      return err;
    }
  }
  // Comes after the streams, because its closing actions would otherwise shut a descriptor from 3
  // up before the dup2s above had read it.
  if (int err = hand_over(request, files, copies); err != 0) return err;
  short flags = 0;
  if (request.new_session) flags |= POSIX_SPAWN_SETSID;
  // Ignored signals and the signal mask survive an exec, so without this the child would start
  // with SIGPIPE ignored, as prepare_process leaves it here.
  if (request.default_signals) {
    sigset_t all_signals;
    sigset_t no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    if (int err = posix_spawnattr_setsigdefault(attributes.get(), &all_signals); err != 0) {
      return err;
    }
    if (int err = posix_spawnattr_setsigmask(attributes.get(), &no_signals); err != 0) return err;
    // The two sets stored above take effect only when these flags are set.
    flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  }
  return posix_spawnattr_setflags(attributes.get(), flags);
}

}  // namespace

Result<pid_t> spawn_process(const SpawnRequest& request) {
  if (request.arguments.empty()) return fail(request.program + ": no arguments");
  if (std::optional<int> number = misnumbered(request)) {
    return fail(request.program + ": cannot hand over a descriptor as " + std::to_string(*number));
  }
  FileActions files;
  SpawnAttributes attributes;
  // Has to live until posix_spawn has returned, since the recorded dup2s name these descriptor
  // numbers. This process's copies close when the function ends.
  std::vector<UniqueFd> copies;
  if (int err = prepare(request, files, attributes, copies); err != 0) {
    return fail(request.program + ": " + std::strerror(err));
  }
  std::vector<char*> argv;
  argv.reserve(request.arguments.size() + 1);
  for (const std::string& argument : request.arguments) {
    // The pointers refer to the request's own strings, which outlive the call; the cast only fits
    // the C signature, as posix_spawn does not write to them.
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  // The null pointer marks the end of the array and fills the extra slot reserved above.
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(request.environment.size() + 1);
  for (const std::string& entry : request.environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // The program is taken as a path; unlike posix_spawnp, this call does not search PATH.
  const int err = ::posix_spawn(&pid, request.program.c_str(), files.get(), attributes.get(),
                                argv.data(), envp.data());
  if (err != 0) return fail(request.program + ": " + std::strerror(err));
  return pid;
}

Result<int> wait_for_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1) {
    // A wait interrupted by a signal is repeated; another error, such as ECHILD for a child that
    // was already reaped, is returned.
    if (errno != EINTR) return fail("process " + std::to_string(pid) + ": " + std::strerror(errno));
  }
  return status;
}

}  // namespace orvel
