// The listener of the first instance: reads hand-overs from the claimed socket on a thread of
// its own, and gives the rendezvous up when the instance ends.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/desktop/single_instance.h"
#include "platform/desktop/unix_socket.h"
#include "support/unique_fd.h"

namespace orvel {

namespace {

using namespace unix_socket;
using namespace std::chrono_literals;

// How long a connection may take to deliver its whole message.
constexpr auto kReadTimeout = 2s;
// Connections read at the same time; more wait in the listen backlog.
constexpr std::size_t kMaxConnections = 64;

std::string error_text(int error) { return std::strerror(error); }

// Everything the listening thread uses. The thread holds its own reference, so release()
// may be called from the callback itself without pulling the state away under it.
struct ListenerState {
  UniqueFd listen_fd;
  UniqueFd wake_read;
  UniqueFd wake_write;
  SingleInstance::Callback callback;
  std::atomic<bool> stopping{false};

  void run();

 private:
  struct Connection {
    UniqueFd fd;
    std::string bytes;
    Clock::time_point deadline;
    int sender_pid = 0;
  };

  void accept_pending(std::vector<Connection>& connections);
  // Reads what the connection has; returns false when the connection is finished.
  bool read_from(Connection& connection);
  void deliver(std::string_view bytes, int sender_pid);
};

void ListenerState::run() {
  std::vector<Connection> connections;
  std::vector<pollfd> fds;
  while (!stopping.load()) {
    fds.clear();
    fds.push_back({wake_read.get(), POLLIN, 0});
    // At the connection limit the listening socket is left alone; the backlog holds the rest.
    const bool accepting = connections.size() < kMaxConnections;
    fds.push_back({accepting ? listen_fd.get() : -1, POLLIN, 0});
    for (const Connection& connection : connections) {
      fds.push_back({connection.fd.get(), POLLIN, 0});
    }
    int timeout_ms = -1;
    if (!connections.empty()) {
      auto next = connections.front().deadline;
      for (const Connection& connection : connections) next = std::min(next, connection.deadline);
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(wait + 1, 0, 60'000));
    }
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0 || stopping.load()) return;

    // Connections first, so one that delivered during a slow callback is read, not dropped.
    const auto now = Clock::now();
    std::vector<Connection> kept;
    kept.reserve(connections.size());
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& connection = connections[i];
      if (fds[i + 2].revents != 0) {
        if (read_from(connection)) kept.push_back(std::move(connection));
      } else if (now < connection.deadline) {
        kept.push_back(std::move(connection));
      }
      // Otherwise the peer was too slow: the connection is closed without a callback.
    }
    connections = std::move(kept);
    if (accepting && fds[1].revents != 0) accept_pending(connections);
  }
}

void ListenerState::accept_pending(std::vector<Connection>& connections) {
  while (connections.size() < kMaxConnections) {
#ifdef SOCK_CLOEXEC
    UniqueFd fd(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
#else
    UniqueFd fd(::accept(listen_fd.get(), nullptr, nullptr));
    if (fd && (!set_cloexec(fd.get()) || !set_nonblocking(fd.get()))) continue;
#endif
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of resources: the connection stays in the backlog; do not spin on it.
        std::this_thread::sleep_for(100ms);
      }
      return;
    }
    // Another user's process may reach the socket (it lives in the shared /tmp); what it
    // says is not read at all.
    const std::optional<uid_t> uid = peer_uid(fd.get());
    if (!uid || *uid != ::geteuid()) continue;
    const int sender_pid = peer_pid(fd.get()).value_or(0);
    connections.push_back(Connection{std::move(fd), {}, Clock::now() + kReadTimeout, sender_pid});
  }
}

bool ListenerState::read_from(Connection& connection) {
  char buffer[64 * 1024];
  while (true) {
    const ssize_t got = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      connection.bytes.append(buffer, static_cast<std::size_t>(got));
      if (connection.bytes.size() > SingleInstance::kMaxMessageBytes) return false;
      continue;
    }
    if (got == 0) {
      // The sender closes the connection after its message.
      deliver(connection.bytes, connection.sender_pid);
      return false;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void ListenerState::deliver(std::string_view bytes, int sender_pid) {
  std::optional<HandOver> hand_over = decode_hand_over(bytes);
  if (!hand_over || !callback) return;
  try {
    callback(std::move(hand_over->args), std::move(hand_over->working_directory), sender_pid);
  } catch (...) {
    // A failing callback must not end the listener; later launches still hand over.
  }
}

}  // namespace

struct SingleInstance::Listener {
  std::shared_ptr<ListenerState> state;
  std::thread thread;
  UniqueFd lock_fd;
  std::string socket_path;
  dev_t socket_device = 0;
  ino_t socket_inode = 0;
};

Result<std::unique_ptr<SingleInstance>> SingleInstance::listen(Claim claim,
                                                               Callback on_second_instance) {
  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  if (!claim.listen_fd_) return instance;  // alone, or handed over: nothing to serve

  int pipe_fds[2];
#ifdef __linux__
  const int piped = ::pipe2(pipe_fds, O_CLOEXEC);
#else
  const int piped = ::pipe(pipe_fds);
#endif
  if (piped != 0) {
    return fail("single instance: cannot create a pipe: " + error_text(errno));
  }
  UniqueFd wake_read(pipe_fds[0]);
  UniqueFd wake_write(pipe_fds[1]);
  set_cloexec(wake_read.get());
  set_cloexec(wake_write.get());

  auto state = std::make_shared<ListenerState>();
  state->listen_fd = std::move(claim.listen_fd_);
  state->wake_read = std::move(wake_read);
  state->wake_write = std::move(wake_write);
  state->callback = std::move(on_second_instance);

  auto listener = std::make_unique<Listener>();
  listener->state = state;
  listener->lock_fd = std::move(claim.lock_fd_);
  listener->socket_path = claim.socket_path_;
  listener->socket_device = static_cast<dev_t>(claim.socket_device_);
  listener->socket_inode = static_cast<ino_t>(claim.socket_inode_);
  try {
    listener->thread = std::thread([state] { state->run(); });
  } catch (const std::system_error& error) {
    ::unlink(listener->socket_path.c_str());
    return fail("single instance: cannot start the listener thread: " + std::string(error.what()));
  }
  instance->socket_path_ = listener->socket_path;
  instance->listener_ = std::move(listener);
  return instance;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::start(std::string_view identifier, int argc,
                                                              char** argv,
                                                              Callback on_second_instance) {
  Result<Claim> claimed = claim(identifier, argc, argv);
  if (!claimed) return std::unexpected(claimed.error());
  if (claimed->handed_over()) return nullptr;
  return listen(std::move(*claimed), std::move(on_second_instance));
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (!listener_) return;
  std::unique_ptr<Listener> listener = std::move(listener_);
  socket_path_.clear();

  listener->state->stopping.store(true);
  const char wake = 1;
  (void)!::write(listener->state->wake_write.get(), &wake, 1);
  if (listener->thread.joinable()) {
    if (listener->thread.get_id() == std::this_thread::get_id()) {
      // Called from the callback: the thread ends once the callback returns.
      listener->thread.detach();
    } else {
      listener->thread.join();
    }
  }

  // Under the lock, so a launch never connects between our check and the removal, and only
  // if the file is still the one we bound.
  const bool locked = lock_within(listener->lock_fd.get(), kReleaseLockTimeout);
  struct stat info {};
  if (::lstat(listener->socket_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
      info.st_dev == listener->socket_device && info.st_ino == listener->socket_inode) {
    ::unlink(listener->socket_path.c_str());
  }
  // Closing the socket refuses whatever still waits in the backlog. When the callback called
  // us, its thread still holds the state and closes the socket as it ends.
  if (listener->state.use_count() == 1) listener->state->listen_fd.reset();
  if (locked) ::flock(listener->lock_fd.get(), LOCK_UN);
}

}  // namespace orvel
