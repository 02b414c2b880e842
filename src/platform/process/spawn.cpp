#include "platform/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvel {
namespace {

// The two posix_spawn helper objects, destroyed on every path once initialised.
class FileActions {
 public:
  FileActions() { error_ = posix_spawn_file_actions_init(&actions_); }
  ~FileActions() {
    if (error_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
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

// Fills in the file actions and attributes; returns the first error number, or 0.
int prepare(const SpawnRequest& request, FileActions& files, SpawnAttributes& attributes) {
  if (int err = files.init_error(); err != 0) return err;
  if (int err = attributes.init_error(); err != 0) return err;
  if (request.stdin_to_null) {
    if (int err =
            posix_spawn_file_actions_addopen(files.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        err != 0) {
      return err;
    }
  }
  if (request.stdout_to_null) {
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
  short flags = 0;
  if (request.new_session) flags |= POSIX_SPAWN_SETSID;
  if (request.default_signals) {
    sigset_t all_signals;
    sigset_t no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    if (int err = posix_spawnattr_setsigdefault(attributes.get(), &all_signals); err != 0) {
      return err;
    }
    if (int err = posix_spawnattr_setsigmask(attributes.get(), &no_signals); err != 0) return err;
    flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  }
  return posix_spawnattr_setflags(attributes.get(), flags);
}

}  // namespace

Result<pid_t> spawn_process(const SpawnRequest& request) {
  if (request.arguments.empty()) return fail(request.program + ": no arguments");
  FileActions files;
  SpawnAttributes attributes;
  if (int err = prepare(request, files, attributes); err != 0) {
    return fail(request.program + ": " + std::strerror(err));
  }
  std::vector<char*> argv;
  argv.reserve(request.arguments.size() + 1);
  for (const std::string& argument : request.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(request.environment.size() + 1);
  for (const std::string& entry : request.environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, request.program.c_str(), files.get(), attributes.get(),
                                argv.data(), envp.data());
  if (err != 0) return fail(request.program + ": " + std::strerror(err));
  return pid;
}

Result<int> wait_for_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return fail("process " + std::to_string(pid) + ": " + std::strerror(errno));
  }
  return status;
}

}  // namespace orvel
