// A minimal session bus client: connect, authenticate as our own user (EXTERNAL), say Hello,
// make one call and read until its reply. It blocks the calling thread, bounded by a deadline.

#include "platform/desktop/session_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/desktop/unix_socket.h"
#include "support/unique_fd.h"

namespace orvel {

namespace {

using Clock = std::chrono::steady_clock;

// Replies larger than this are not what a launch waits for.
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;
constexpr std::uint32_t kHelloSerial = 1;
constexpr std::uint32_t kCallSerial = 2;
// How often a connection to a bus whose backlog is full is tried again.
constexpr std::chrono::milliseconds kConnectRetry{10};

// Rounds down and clamps at zero: 1.9 ms left gives 1, and a deadline already past gives 0. The
// clamp matters because a negative timeout would make poll wait without end.
int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// True means poll reported something, which may be an error or hang-up rather than the requested
// event; the caller's next send or recv finds out which. False covers both the deadline and a
// failed poll. The timeout is recomputed on each pass, so repeated signals cannot stretch the
// wait.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

Result<void> send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process. A short write is normal: if 60 of 100 bytes go, the loop
    // retries with the other 40.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(std::string("cannot write to the session bus: ") + std::strerror(errno));
    }
    if (!wait_for(fd, POLLOUT, deadline)) return fail("the session bus did not take the call");
  }
  return {};
}

// Appends what the bus sent; fails at the deadline or when the bus closes the connection.
Result<void> receive_some(int fd, std::string& buffer, Clock::time_point deadline) {
  char chunk[4096];
  while (true) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      return {};
    }
    if (got == 0) return fail("the session bus closed the connection");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(std::string("cannot read from the session bus: ") + std::strerror(errno));
    }
    if (!wait_for(fd, POLLIN, deadline)) return fail("the session bus did not answer in time");
  }
}

// Connects without ever blocking past `deadline`. A bus daemon that has stopped accepting
// leaves its listening socket's backlog full: a blocking connect() would then wait for room
// forever. A Unix socket refuses a non-blocking connect to a full backlog at once (EAGAIN)
// instead of completing it later, so that case is tried again until the deadline; other
// sockets may answer EINPROGRESS, and then the connection is awaited.
Result<UniqueFd> connect_to(const dbus::BusSocket& bus, Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = bus.abstract ? 1 : 0;
  if (bus.path.size() + offset >= sizeof address.sun_path) {
    return fail("the session bus address is too long");
  }
  std::memcpy(address.sun_path + offset, bus.path.data(), bus.path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                             bus.path.size() + (bus.abstract ? 0 : 1));
  UniqueFd fd = unix_socket::unix_stream_socket();
  if (!fd) return fail(std::string("cannot create a socket: ") + std::strerror(errno));
  if (!unix_socket::set_nonblocking(fd.get())) {
    return fail(std::string("cannot set up the bus connection: ") + std::strerror(errno));
  }
  while (true) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    const int error = errno;
    if (error == EISCONN) return fd;  // an earlier try went through after all
    if (error == EINTR) continue;
    if (error == EINPROGRESS || error == EALREADY) {
      if (!wait_for(fd.get(), POLLOUT, deadline)) {
        return fail("the session bus at " + bus.path + " did not take the connection in time");
      }
      int outcome = 0;
      socklen_t size = sizeof outcome;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &outcome, &size) != 0) outcome = errno;
      if (outcome == 0) return fd;
      return fail("cannot connect to the session bus at " + bus.path + ": " +
                  std::strerror(outcome));
    }
    if (error != EAGAIN && error != EWOULDBLOCK) {
      return fail("cannot connect to the session bus at " + bus.path + ": " + std::strerror(error));
    }
    if (remaining_ms(deadline) == 0) {
      return fail("the session bus at " + bus.path + " does not accept connections");
    }
    // Nothing tells when the backlog has room again; look again shortly.
    std::this_thread::sleep_for(std::min<Clock::duration>(kConnectRetry, deadline - Clock::now()));
  }
}

// EXTERNAL carries the user id as hex of its decimal text: "1000" becomes "31303030".
std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    out.push_back(kDigits[(static_cast<unsigned char>(c) >> 4) & 0xf]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xf]);
  }
  return out;
}

Result<void> call_over(int fd, const dbus::MethodCall& call, Clock::time_point deadline) {
  // The bus knows our user from the socket; we only say which user we claim to be.
  const std::string auth =
      std::string(1, '\0') + "AUTH EXTERNAL " + hex(std::to_string(::geteuid())) + "\r\n";
  if (auto sent = send_all(fd, auth, deadline); !sent) return sent;
  std::string buffer;
  dbus::AuthOutcome greeting;
  while ((greeting = dbus::read_auth_answer(buffer)).answer == dbus::AuthAnswer::Incomplete) {
    if (auto got = receive_some(fd, buffer, deadline); !got) return got;
  }
  if (greeting.answer == dbus::AuthAnswer::Nonsense) {
    return fail("the session bus answered the greeting with nonsense");
  }
  if (greeting.answer == dbus::AuthAnswer::Refused) {
    return fail("the session bus refused us: " + greeting.line);
  }
  buffer.erase(0, greeting.used);

  const dbus::MethodCall hello{.destination = "org.freedesktop.DBus",
                               .path = "/org/freedesktop/DBus",
                               .interface = "org.freedesktop.DBus",
                               .member = "Hello",
                               .argument = std::nullopt,
                               .no_auto_start = false};
  const std::string messages = "BEGIN\r\n" + dbus::encode_method_call(hello, kHelloSerial) +
                               dbus::encode_method_call(call, kCallSerial);
  if (auto sent = send_all(fd, messages, deadline); !sent) return sent;

  while (true) {
    const dbus::CallOutcome outcome =
        dbus::take_call_outcome(buffer, kHelloSerial, kCallSerial, kMaxReplyBytes);
    switch (outcome.state) {
      case dbus::CallState::Returned:
        return {};
      case dbus::CallState::HelloRefused:
        return fail("the session bus refused Hello: " + outcome.error_name);
      case dbus::CallState::Failed:
        return fail(call.member + " failed: " + outcome.error_name);
      case dbus::CallState::Malformed:
        return fail("the session bus sent a malformed message");
      case dbus::CallState::Waiting:
        break;
    }
    if (auto got = receive_some(fd, buffer, deadline); !got) return got;
  }
}

}  // namespace

Result<void> call_on_session_bus(const dbus::MethodCall& call, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  const std::vector<dbus::BusSocket> buses = dbus::session_bus_sockets(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"));
  if (buses.empty()) return fail("no session bus");
  Error last{"no session bus"};
  for (const dbus::BusSocket& bus : buses) {
    Result<UniqueFd> fd = connect_to(bus, deadline);
    if (!fd) {
      last = fd.error();
      continue;
    }
    // Once connected, this is the bus: a failure here is not retried on another address.
    return call_over(fd->get(), call, deadline);
  }
  return std::unexpected(last);
}

}  // namespace orvel
