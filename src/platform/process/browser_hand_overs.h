#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/process/launch_queue.h"
#include "support/sliding_window_limit.h"

namespace orvel {

// The addresses handed to the desktop's handler, bounded so that no page can flood the
// desktop with programs or grow a list without end:
// - at most `running` handlers run at once and at most `waiting` addresses wait for them;
// - an address already waiting is not queued again;
// - hand-overs that no user action caused (no gesture, or a redirect) get through at most
//   `unasked` times in any `window`; the others are dropped;
// - a hand-over the user caused is never dropped (LaunchQueue's urgent programs) and does
//   not count against that limit.
// A run of dropped hand-overs is told in one line, when the first is dropped; the next line
// comes only after a hand-over without user action has got through again, which ends the run.
struct BrowserHandOverLimits {
  std::size_t running = 4;
  std::size_t waiting = 16;
  std::size_t unasked = 10;
  std::chrono::steady_clock::duration window = std::chrono::minutes(1);
};

class BrowserHandOvers {
 public:
  using Limits = BrowserHandOverLimits;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Given each line for the user, without its newline.
  using Reporter = std::function<void(const std::string& line)>;

  // Lines go to standard error unless a reporter is given; the time is the steady clock's
  // unless a clock is given.
  explicit BrowserHandOvers(Limits limits = {}, LaunchQueue::Starter start = launch_detached,
                            Clock clock = {}, Reporter report = {});

  // Hands `url` to `program` (a path; its base name is argv[0]). `user_action`: the user's
  // own input caused it. From any thread; never throws.
  LaunchQueue::Outcome hand_over(const std::string& program, std::string_view url,
                                 bool user_action) noexcept;

  std::size_t running() const { return queue_.running(); }
  std::size_t waiting() const { return queue_.waiting(); }

 private:
  void dropped();

  Limits limits_;
  LaunchQueue queue_;
  Clock clock_;
  Reporter report_;
  std::mutex mutex_;
  SlidingWindowLimit unasked_;
  bool dropping_ = false;  // a run of dropped hand-overs has been told and has not ended
};

}  // namespace orvel
