#include "support/sliding_window_limit.h"

namespace orvel {

SlidingWindowLimit::SlidingWindowLimit(std::size_t count, Clock::duration window)
    : count_(count), window_(window) {}

bool SlidingWindowLimit::has_room(Clock::time_point now) {
  while (!taken_.empty() && now - taken_.front() >= window_) taken_.pop_front();
  return taken_.size() < count_;
}

void SlidingWindowLimit::take(Clock::time_point now) {
  taken_.push_back(now);
  // Only the newest `count` can still matter to has_room.
  while (taken_.size() > count_) taken_.pop_front();
}

}  // namespace orvel
