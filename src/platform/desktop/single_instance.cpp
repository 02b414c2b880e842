// The single-instance rendezvous: its path, the lock around it, the claim of a launch and the
// removal of a stale socket. The message format is in hand_over.cpp, the listener in
// single_instance_listener.cpp.

#include "platform/desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/desktop/unix_socket.h"
#include "support/unique_fd.h"

namespace orvel {

namespace {

using namespace unix_socket;
using namespace std::chrono_literals;

// How long a launch waits for a listener that does not take its connection.
constexpr auto kConnectTimeout = 5s;
// How long a launch waits for another launch to finish its check-and-listen step.
constexpr auto kLockTimeout = 10s;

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

namespace {

struct Rendezvous {
  std::string socket_path;
  std::string lock_path;
};

Rendezvous rendezvous_in(std::string_view directory, std::string_view identifier) {
  const std::string stem = rendezvous_stem(directory, identifier);
  return {stem + ".sock", stem + ".lock"};
}

enum class Outcome { HandedOver, Listening, NotRunning, Unusable };

// Whether a launch that finds no running instance takes the rendezvous over.
enum class WhenFree { Listen, LeaveAlone };

struct Attempt {
  Outcome outcome = Outcome::Unusable;
  UniqueFd listen_fd;
  UniqueFd lock_fd;
  dev_t device = 0;
  ino_t inode = 0;
};

Attempt unusable() { return Attempt{}; }

Attempt outcome_only(Outcome outcome) {
  Attempt attempt;
  attempt.outcome = outcome;
  return attempt;
}

// The rendezvous's lock file, opened only when it is ours alone: a regular file of this user,
// narrowed to 0600. Whoever else owns it could keep us waiting or let us remove a live socket,
// so then nothing is opened.
UniqueFd open_own_lock(const std::string& lock_path) {
  UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock_fd) return {};
  struct stat lock_info {};
  if (::fstat(lock_fd.get(), &lock_info) != 0 || !S_ISREG(lock_info.st_mode) ||
      lock_info.st_uid != ::geteuid()) {
    return {};
  }
  if ((lock_info.st_mode & 07777) != 0600) ::fchmod(lock_fd.get(), 0600);
  return lock_fd;
}

enum class SocketFile { Absent, Ours, NotOurs };

// What stands at the socket path. Only a socket of this user is ours: a symlink would make
// connect() follow it to somebody else's socket, and a foreign file cannot be removed from the
// sticky /tmp anyway.
SocketFile socket_file_at(const std::string& socket_path) {
  struct stat socket_info {};
  if (::lstat(socket_path.c_str(), &socket_info) != 0) {
    return errno == ENOENT ? SocketFile::Absent : SocketFile::NotOurs;
  }
  if (!S_ISSOCK(socket_info.st_mode) || socket_info.st_uid != ::geteuid()) {
    return SocketFile::NotOurs;
  }
  return SocketFile::Ours;
}

// What a connection to the socket file found.
enum class Answer {
  Ours,          // a listener of this user took it
  Stale,         // nobody listens: the file was left by an instance that has ended
  NotAccepting,  // a listener is there but does not take the connection in time
  Unusable,      // a stranger's listener, or a failure that says nothing about ours
};

struct Knock {
  Answer answer = Answer::Unusable;
  UniqueFd peer;  // connected, for Answer::Ours only
};

// Connects to the socket file, waiting at most kConnectTimeout for a listener that does not
// accept. An error is only a socket that cannot be created.
Result<Knock> knock(const sockaddr_un& address, socklen_t length) {
  UniqueFd peer = unix_stream_socket();
  if (!peer) return fail("cannot create a socket: " + error_text(errno));
  // A listener that has stopped accepting would otherwise hold the launch forever once its
  // backlog is full.
  const timeval timeout{std::chrono::seconds(kConnectTimeout).count(), 0};
  ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int result = 0;
  do {
    result = ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), length);
  } while (result != 0 && errno == EINTR);
  if (result != 0 && errno == EISCONN) result = 0;  // an interrupted connect that completed
  if (result == 0) {
    const std::optional<uid_t> uid = peer_uid(peer.get());
    if (!uid || *uid != ::geteuid()) return Knock{};
    return Knock{Answer::Ours, std::move(peer)};
  }
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINPROGRESS) {
    return Knock{Answer::NotAccepting, {}};
  }
  if (error != ECONNREFUSED && error != ENOENT) return Knock{};
  return Knock{Answer::Stale, {}};
}

// Hands this launch over to the running instance of ours connected on `peer`.
Attempt hand_over(UniqueFd peer, UniqueFd lock_fd, std::string_view message,
                  const SingleInstance::BeforeHandOver& before_hand_over) {
  // The running instance is ours; later launches need not wait for the message.
  lock_fd.reset();
  if (before_hand_over) before_hand_over();
  // A running instance of ours answered. Should it drop the message after all, this launch
  // still has nothing to do but go away: a second window is not wanted either way.
  (void)send_all(peer.get(), message);
  return outcome_only(Outcome::HandedOver);
}

// Binds and listens at the free rendezvous, keeping its lock file. The socket file is ours
// alone before anyone can connect; a path that cannot be bound is not ours to use.
Result<Attempt> listen_at(const Rendezvous& rendezvous, const sockaddr_un& address,
                          socklen_t length, UniqueFd lock_fd) {
  UniqueFd listen_fd = unix_stream_socket();
  if (!listen_fd) return fail("cannot create a socket: " + error_text(errno));
  if (::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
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

// One try at a rendezvous: hand over to its listener (running `before_hand_over` first), or
// listen there (or, when told to leave it alone, only find that nothing runs), or find that it
// is not ours to use. Errors are reserved for a running instance that cannot be handed over to.
Result<Attempt> try_rendezvous(const Rendezvous& rendezvous, std::string_view message,
                               WhenFree when_free,
                               const SingleInstance::BeforeHandOver& before_hand_over = {}) {
  const std::optional<sockaddr_un> address = socket_address(rendezvous.socket_path);
  if (!address) return unusable();
  const socklen_t length = address_length(rendezvous.socket_path);

  UniqueFd lock_fd = open_own_lock(rendezvous.lock_path);
  if (!lock_fd) return unusable();
  if (!lock_within(lock_fd.get(), kLockTimeout)) {
    return fail("another launch holds " + rendezvous.lock_path + " and does not finish");
  }

  switch (socket_file_at(rendezvous.socket_path)) {
    case SocketFile::NotOurs:
      return unusable();
    case SocketFile::Absent:
      if (when_free == WhenFree::LeaveAlone) return outcome_only(Outcome::NotRunning);
      break;
    case SocketFile::Ours: {
      Result<Knock> knocked = knock(*address, length);
      if (!knocked) return std::unexpected(knocked.error());
      switch (knocked->answer) {
        case Answer::Ours:
          return hand_over(std::move(knocked->peer), std::move(lock_fd), message, before_hand_over);
        case Answer::NotAccepting:
          return fail("the running instance at " + rendezvous.socket_path +
                      " does not accept the hand-over");
        case Answer::Unusable:
          return unusable();
        case Answer::Stale:
          break;
      }
      // A stale file is the next real launch's to replace.
      if (when_free == WhenFree::LeaveAlone) return outcome_only(Outcome::NotRunning);
      // Left behind by an instance that ended without removing it.
      if (::unlink(rendezvous.socket_path.c_str()) != 0 && errno != ENOENT) return unusable();
      break;
    }
  }
  return listen_at(rendezvous, *address, length, std::move(lock_fd));
}

std::vector<std::string> lossy_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    args.push_back(utf8_lossy(argv[i]));
  }
  return args;
}

}  // namespace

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

namespace {

std::string launch_message(int argc, char** argv) {
  return encode_hand_over(
      fit_hand_over(HandOver{utf8_lossy(current_directory()), lossy_arguments(argc, argv)},
                    SingleInstance::kMaxMessageBytes));
}

// The /tmp rendezvous first, then the private runtime folder when /tmp is not ours to use.
std::vector<Rendezvous> rendezvous_places(std::string_view identifier) {
  std::vector<Rendezvous> places{rendezvous_in("/tmp", identifier)};
  if (const std::optional<std::string> dir = private_runtime_dir()) {
    places.push_back(rendezvous_in(*dir, identifier));
  }
  return places;
}

}  // namespace

Result<bool> SingleInstance::hand_over_if_running(std::string_view identifier, int argc,
                                                  char** argv) {
  const std::string message = launch_message(argc, argv);
  for (const Rendezvous& place : rendezvous_places(identifier)) {
    Result<Attempt> attempt = try_rendezvous(place, message, WhenFree::LeaveAlone);
    if (!attempt) return fail("single instance: " + attempt.error().message);
    if (attempt->outcome == Outcome::HandedOver) return true;
    // An instance that found /tmp unusable listens in the runtime folder: look there too.
  }
  return false;
}

Result<SingleInstance::Claim> SingleInstance::claim(std::string_view identifier, int argc,
                                                    char** argv,
                                                    const BeforeHandOver& before_hand_over) {
  const std::string message = launch_message(argc, argv);
  for (const Rendezvous& place : rendezvous_places(identifier)) {
    Result<Attempt> attempt = try_rendezvous(place, message, WhenFree::Listen, before_hand_over);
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

}  // namespace orvel
