#pragma once

// Socket and lock plumbing shared by the single-instance rendezvous and its listener.

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "support/unique_fd.h"

namespace orvel::unix_socket {

using Clock = std::chrono::steady_clock;

// How long an exiting instance waits for the lock before removing its socket anyway.
inline constexpr auto kReleaseLockTimeout = std::chrono::seconds(2);

bool set_cloexec(int fd);
bool set_nonblocking(int fd);
// A Unix stream socket that is close-on-exec from the start.
UniqueFd unix_stream_socket();
// The user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd);
// The process at the other end of a connected Unix socket, when the system tells it.
std::optional<pid_t> peer_pid(int fd);
// Takes an exclusive flock, giving up after `limit`.
bool lock_within(int fd, Clock::duration limit);

}  // namespace orvel::unix_socket
