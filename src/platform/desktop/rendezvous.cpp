#include "platform/desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "support/unique_fd.h"

namespace orvel {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a connection may take to deliver its whole message.
constexpr auto kReadTimeout = 2s;
// How long a launch waits for a listener that does not take its connection.
constexpr auto kConnectTimeout = 5s;
// How long a launch waits for another launch to finish its check-and-listen step.
constexpr auto kLockTimeout = 10s;
// How long an exiting instance waits for the lock before removing its socket anyway.
constexpr auto kReleaseLockTimeout = 2s;
// Connections read at the same time; more wait in the listen backlog.
constexpr std::size_t kMaxConnections = 64;

std::string error_text(int error) { return std::strerror(error); }

std::string mangled_identifier(std::string_view identifier) {
  std::string name(identifier);
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '.' || c == '-'; }, '_');
  return name;
}

// The socket and its lock file share this path and differ in the ending.
std::string rendezvous_stem(std::string_view directory, std::string_view identifier) {
  return std::string(directory) + "/" + mangled_identifier(identifier) + "_si";
}

bool set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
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

// The user id of the process at the other end of a connected Unix socket.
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

std::optional<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

socklen_t address_length(const std::string& path) {
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// Takes an exclusive flock, giving up after `limit`.
bool lock_within(int fd, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::string current_directory() {
  std::string buffer(256, '\0');
  while (buffer.size() <= 1024 * 1024) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) break;
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

// $XDG_RUNTIME_DIR when it is a private directory of this user, else nothing.
std::optional<std::string> private_runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  std::string dir(value);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return std::nullopt;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) {
    return std::nullopt;
  }
  return dir;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

std::string single_instance_socket_path(std::string_view identifier, std::string_view directory) {
  return rendezvous_stem(directory, identifier) + ".sock";
}

std::string encode_hand_over(const HandOver& hand_over) {
  std::string message = hand_over.working_directory;
  message.append(2, '\0');
  for (std::size_t i = 0; i < hand_over.args.size(); ++i) {
    if (i > 0) message.push_back('\0');
    message.append(hand_over.args[i]);
  }
  return message;
}

std::optional<HandOver> decode_hand_over(std::string_view bytes) {
  const std::size_t separator = bytes.find(std::string_view("\0\0", 2));
  if (separator == std::string_view::npos) return std::nullopt;
  HandOver hand_over;
  hand_over.working_directory = utf8_lossy(bytes.substr(0, separator));
  std::string_view rest = bytes.substr(separator + 2);
  while (true) {
    const std::size_t end = rest.find('\0');
    hand_over.args.push_back(utf8_lossy(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return hand_over;
}

// --- The listener ------------------------------------------------------------------------

namespace {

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
  };

  void accept_pending(std::vector<Connection>& connections);
  // Reads what the connection has; returns false when the connection is finished.
  bool read_from(Connection& connection);
  void deliver(std::string_view bytes);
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
    connections.push_back(Connection{std::move(fd), {}, Clock::now() + kReadTimeout});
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
      deliver(connection.bytes);
      return false;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void ListenerState::deliver(std::string_view bytes) {
  std::optional<HandOver> hand_over = decode_hand_over(bytes);
  if (!hand_over || !callback) return;
  try {
    callback(std::move(hand_over->args), std::move(hand_over->working_directory));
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

// --- Start-up ------------------------------------------------------------------------------

namespace {

struct Rendezvous {
  std::string socket_path;
  std::string lock_path;
};

Rendezvous rendezvous_in(std::string_view directory, std::string_view identifier) {
  const std::string stem = rendezvous_stem(directory, identifier);
  return {stem + ".sock", stem + ".lock"};
}

enum class Outcome { HandedOver, Listening, Unusable };

struct Attempt {
  Outcome outcome = Outcome::Unusable;
  UniqueFd listen_fd;
  UniqueFd lock_fd;
  dev_t device = 0;
  ino_t inode = 0;
};

Attempt unusable() { return Attempt{}; }

// One try at a rendezvous: hand over to its listener, or listen there, or find that it is
// not ours to use. Errors are reserved for a running instance that cannot be handed over to.
Result<Attempt> try_rendezvous(const Rendezvous& rendezvous, std::string_view message) {
  const std::optional<sockaddr_un> address = socket_address(rendezvous.socket_path);
  if (!address) return unusable();
  const socklen_t length = address_length(rendezvous.socket_path);

  UniqueFd lock_fd(
      ::open(rendezvous.lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock_fd) return unusable();
  struct stat lock_info {};
  if (::fstat(lock_fd.get(), &lock_info) != 0 || !S_ISREG(lock_info.st_mode) ||
      lock_info.st_uid != ::geteuid()) {
    // Whoever owns the lock could keep us waiting or let us remove a live socket.
    return unusable();
  }
  if ((lock_info.st_mode & 07777) != 0600) ::fchmod(lock_fd.get(), 0600);
  if (!lock_within(lock_fd.get(), kLockTimeout)) {
    return fail("another launch holds " + rendezvous.lock_path + " and does not finish");
  }

  struct stat socket_info {};
  bool present = true;
  if (::lstat(rendezvous.socket_path.c_str(), &socket_info) != 0) {
    if (errno != ENOENT) return unusable();
    present = false;
  } else if (!S_ISSOCK(socket_info.st_mode) || socket_info.st_uid != ::geteuid()) {
    // A symlink would make connect() follow it to somebody else's socket, and a foreign
    // file cannot be removed from the sticky /tmp anyway.
    return unusable();
  }

  if (present) {
    UniqueFd peer = unix_stream_socket();
    if (!peer) return fail("cannot create a socket: " + error_text(errno));
    // A listener that has stopped accepting would otherwise hold the launch forever once its
    // backlog is full.
    const timeval timeout{std::chrono::seconds(kConnectTimeout).count(), 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int result = 0;
    do {
      result = ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&*address), length);
    } while (result != 0 && errno == EINTR);
    if (result != 0 && errno == EISCONN) result = 0;  // an interrupted connect that completed
    if (result == 0) {
      const std::optional<uid_t> uid = peer_uid(peer.get());
      if (!uid || *uid != ::geteuid()) return unusable();
      // The running instance is ours; later launches need not wait for the message.
      lock_fd.reset();
      // A running instance of ours answered. Should it drop the message after all, this launch
      // still has nothing to do but go away: a second window is not wanted either way.
      (void)send_all(peer.get(), message);
      Attempt attempt;
      attempt.outcome = Outcome::HandedOver;
      return attempt;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINPROGRESS) {
      return fail("the running instance at " + rendezvous.socket_path +
                  " does not accept the hand-over");
    }
    if (errno != ECONNREFUSED && errno != ENOENT) return unusable();
    // Left behind by an instance that ended without removing it.
    if (::unlink(rendezvous.socket_path.c_str()) != 0 && errno != ENOENT) return unusable();
  }

  UniqueFd listen_fd = unix_stream_socket();
  if (!listen_fd) return fail("cannot create a socket: " + error_text(errno));
  if (::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
    return unusable();
  }
  // Linux ignores fchmod on a socket before bind; narrowing the file before listen() leaves
  // no moment in which a stranger could connect.
  struct stat bound {};
  if (::chmod(rendezvous.socket_path.c_str(), 0600) != 0 ||
      ::lstat(rendezvous.socket_path.c_str(), &bound) != 0 || !set_nonblocking(listen_fd.get()) ||
      ::listen(listen_fd.get(), SOMAXCONN) != 0) {
    ::unlink(rendezvous.socket_path.c_str());
    return unusable();
  }
  ::flock(lock_fd.get(), LOCK_UN);
  Attempt attempt;
  attempt.outcome = Outcome::Listening;
  attempt.listen_fd = std::move(listen_fd);
  attempt.lock_fd = std::move(lock_fd);
  attempt.device = bound.st_dev;
  attempt.inode = bound.st_ino;
  return attempt;
}

std::vector<std::string> lossy_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    args.push_back(utf8_lossy(argv[i]));
  }
  return args;
}

}  // namespace

HandOver fit_hand_over(HandOver hand_over, std::size_t max_bytes) {
  if (encode_hand_over(hand_over).size() <= max_bytes) return hand_over;
  if (hand_over.args.size() > 1) hand_over.args.resize(1);
  if (encode_hand_over(hand_over).size() <= max_bytes) return hand_over;
  hand_over.working_directory.clear();
  if (encode_hand_over(hand_over).size() <= max_bytes) return hand_over;
  hand_over.args.clear();
  return hand_over;
}

SingleInstance::Claim::Claim(Claim&& other) noexcept
    : handed_over_(std::exchange(other.handed_over_, false)),
      listen_fd_(std::move(other.listen_fd_)),
      lock_fd_(std::move(other.lock_fd_)),
      socket_path_(std::move(other.socket_path_)),
      socket_device_(other.socket_device_),
      socket_inode_(other.socket_inode_) {
  other.socket_path_.clear();
}

SingleInstance::Claim& SingleInstance::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    give_up();
    handed_over_ = std::exchange(other.handed_over_, false);
    listen_fd_ = std::move(other.listen_fd_);
    lock_fd_ = std::move(other.lock_fd_);
    socket_path_ = std::move(other.socket_path_);
    other.socket_path_.clear();
    socket_device_ = other.socket_device_;
    socket_inode_ = other.socket_inode_;
  }
  return *this;
}

SingleInstance::Claim::~Claim() { give_up(); }

void SingleInstance::Claim::give_up() {
  if (listen_fd_) {
    // Under the lock, and only if the file is still the one we bound, as release() does.
    const bool locked = lock_fd_ && lock_within(lock_fd_.get(), kReleaseLockTimeout);
    struct stat info {};
    if (!socket_path_.empty() && ::lstat(socket_path_.c_str(), &info) == 0 &&
        S_ISSOCK(info.st_mode) && info.st_dev == socket_device_ && info.st_ino == socket_inode_) {
      ::unlink(socket_path_.c_str());
    }
    listen_fd_.reset();
    if (locked) ::flock(lock_fd_.get(), LOCK_UN);
  }
  lock_fd_.reset();
  socket_path_.clear();
}

Result<SingleInstance::Claim> SingleInstance::claim(std::string_view identifier, int argc,
                                                    char** argv) {
  const std::string message = encode_hand_over(fit_hand_over(
      HandOver{utf8_lossy(current_directory()), lossy_arguments(argc, argv)}, kMaxMessageBytes));

  std::vector<Rendezvous> places{rendezvous_in("/tmp", identifier)};
  if (const std::optional<std::string> dir = private_runtime_dir()) {
    places.push_back(rendezvous_in(*dir, identifier));
  }

  for (const Rendezvous& place : places) {
    Result<Attempt> attempt = try_rendezvous(place, message);
    if (!attempt) return fail("single instance: " + attempt.error().message);
    if (attempt->outcome == Outcome::Unusable) continue;
    Claim claim;
    if (attempt->outcome == Outcome::HandedOver) {
      claim.handed_over_ = true;
      return claim;
    }
    claim.listen_fd_ = std::move(attempt->listen_fd);
    claim.lock_fd_ = std::move(attempt->lock_fd);
    claim.socket_path_ = place.socket_path;
    claim.socket_device_ = attempt->device;
    claim.socket_inode_ = attempt->inode;
    return claim;
  }
  // No rendezvous of our own: run alone rather than talk to somebody else's socket.
  return Claim{};
}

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
