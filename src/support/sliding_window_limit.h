#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace orvel {

// At most `count` events in any span of time `window` long. Each event taken is remembered
// until it is `window` old; the caller passes the time, so that the clock is its own.
class SlidingWindowLimit {
 public:
  using Clock = std::chrono::steady_clock;

  SlidingWindowLimit(std::size_t count, Clock::duration window);

  // Whether one more event may happen at `now`.
  bool has_room(Clock::time_point now);
  // Counts an event at `now`, whether or not there was room for it.
  void take(Clock::time_point now);

 private:
  std::size_t count_;
  Clock::duration window_;
  std::deque<Clock::time_point> taken_;  // oldest first
};

}  // namespace orvel
