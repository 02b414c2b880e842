/*
 * Sets descriptor flags, opens Unix stream sockets, asks the system who is at the other end of
 * one, and takes a file lock within a time limit. Failure comes back as false, an empty descriptor
 * or nullopt.
 */
#include "platform/desktop/unix_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace orvel::unix_socket {

using namespace std::chrono_literals;

bool set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // The flags are read first so that those already set are kept.
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

UniqueFd unix_stream_socket() {
#ifdef SOCK_CLOEXEC
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd && !set_cloexec(fd.get())) fd.reset();
  return fd;
#endif
}

std::optional<uid_t> peer_uid(int fd) {
#ifdef SO_PEERCRED
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
  return cred.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
#endif
}

std::optional<pid_t> peer_pid(int fd) {
#ifdef SO_PEERCRED
  struct ucred cred {};
  socklen_t length = sizeof cred;
  // A process id of 0 or below names no single process, so it counts as unknown.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0) {
    return std::nullopt;
  }
  return cred.pid;
#else
  (void)fd;
  return std::nullopt;
#endif
}

bool lock_within(int fd, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    // LOCK_NB returns at once, which leaves the waiting to this loop and its deadline. The lock is
    // tried before the clock is read, so a limit of 0 still gets one attempt.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace orvel::unix_socket
