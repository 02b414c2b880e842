#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace orvel {

// The activation tokens that launches announced on the session bus, each waiting for the
// hand-over that the same launch sends next over the single-instance socket. A launch is
// known by its process id, which both channels tell. Announcements whose hand-over never
// comes (the launch died in between) are forgotten once kCapacity newer ones arrived.
// Safe to use from any thread.
class LaunchTokens {
 public:
  static constexpr std::size_t kCapacity = 16;

  // Keeps `token` for the hand-over of process `launcher_pid`, replacing an older one.
  void remember(int launcher_pid, std::string token);
  // The token announced by `launcher_pid`, or empty; it is given out only once.
  std::string take(int launcher_pid);

 private:
  std::mutex mutex_;
  std::deque<std::pair<int, std::string>> tokens_;  // oldest first
};

}  // namespace orvel
