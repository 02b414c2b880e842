#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/hand_over.h"
#include "support/error.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace orvel {

// One running process per application identifier.
//
// The rendezvous is a Unix-domain stream socket, "/tmp/<identifier>_si.sock" with "." and "-"
// turned into "_", shared by every version of the program. A launch connects to it: if an
// instance answers, the launch sends one hand-over message (its working directory, two zero
// bytes, its arguments joined by single zero bytes, all as UTF-8 with ill-formed bytes
// replaced) and goes away; otherwise it removes a stale socket file and listens there itself.
//
// Because /tmp is shared by every user, the socket is trusted only when it is our own:
// - The check, the removal of a stale file, bind and listen happen under an flock on
//   "<same name>_si.lock" beside the socket, so twenty simultaneous launches end with one
//   listener and nineteen hand-overs, and no launch removes the fresh socket of another.
// - A launch hands over only to a socket file that is a real socket (not a symlink) owned by
//   its own user, and only to a listener whose peer credentials show that user. The listener
//   drops, unread, every connection from another user.
// - When the /tmp rendezvous belongs to someone else (a foreign lock file, a foreign socket
//   file, a symlink, anything but a socket), the same file names are used in $XDG_RUNTIME_DIR
//   instead, provided that directory is set, absolute, ours and mode 0700. When there is no
//   such directory the launch runs as a first instance without a listener: it is better to
//   end up with two windows than to hand the user's arguments to a stranger or refuse to run.
// - A hand-over is capped at 1 MiB and must arrive within 2 s of the connection; larger,
//   slower or malformed messages are dropped without stalling other connections.
// - The socket file is mode 0600 and every descriptor is close-on-exec.
// The lock file is left in place on exit: removing it would let two launches lock different
// files of the same name.

// The rendezvous socket of an application identifier in `directory` ("/tmp" unless the /tmp
// rendezvous belongs to someone else); its lock file is the same path ending in ".lock".
std::string single_instance_socket_path(std::string_view identifier,
                                        std::string_view directory = "/tmp");

// The single-instance service of one process.
class SingleInstance {
 public:
  // Given the hand-over and the process id of the launch that sent it (0 when unknown).
  using Callback = std::function<void(std::vector<std::string> args, std::string working_directory,
                                      int sender_pid)>;
  // Run by a launch that found an instance of ours, just before its message goes: what must
  // reach the instance ahead of the hand-over is passed here.
  using BeforeHandOver = std::function<void()>;

  // The largest hand-over the listener accepts; a longer one is dropped.
  static constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

  // What the first step of a launch leaves to the rest of it: either the launch was handed
  // over to a running instance (the caller then exits with status 0), or it now owns the
  // rendezvous: a socket already listening, whose backlog holds later launches until
  // `listen` reads it. Without a usable rendezvous it owns nothing and runs alone.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    // A claim never listened on gives the rendezvous up: its socket file is removed.
    ~Claim();

    bool handed_over() const { return handed_over_; }

   private:
    friend class SingleInstance;
    void give_up();

    bool handed_over_ = false;
    UniqueFd listen_fd_;
    UniqueFd lock_fd_;
    std::string socket_path_;
    unsigned long long socket_device_ = 0;
    unsigned long long socket_inode_ = 0;
  };

  // The first step, which needs nothing but the C++ runtime: it runs in the small launcher
  // before the toolkit is loaded, so a second launch costs almost nothing.
  static Result<Claim> claim(std::string_view identifier, int argc, char** argv,
                             const BeforeHandOver& before_hand_over = {});

  // A launch that only has something to tell a running instance (a request to quit): hands
  // over as `claim` does and answers true, or answers false when no instance of ours runs,
  // without listening or removing anything, so that no instance is started for it.
  static Result<bool> hand_over_if_running(std::string_view identifier, int argc, char** argv);

  // The second step of the first instance: serve the claimed rendezvous, calling
  // `on_second_instance` on a thread of its own for every accepted hand-over.
  static Result<std::unique_ptr<SingleInstance>> listen(Claim claim, Callback on_second_instance);

  // Both steps at once. Returns nullptr after handing over to a running instance.
  static Result<std::unique_ptr<SingleInstance>> start(std::string_view identifier, int argc,
                                                       char** argv, Callback on_second_instance);

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // Stops listening and removes the socket file. Safe to call more than once and from the
  // callback itself.
  void release();

  // Where this instance listens; empty when it runs without a listener.
  const std::string& socket_path() const { return socket_path_; }

 private:
  struct Listener;
  SingleInstance() = default;

  std::string socket_path_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace orvel
