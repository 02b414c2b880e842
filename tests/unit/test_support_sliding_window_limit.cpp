// At most n events in any span of the window, with the test's own clock.

#include "support/sliding_window_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace orvel {
namespace {

using namespace std::chrono_literals;

TEST(SlidingWindowLimit, CountsTheEventsOfTheLastWindow) {
  // (seconds since the start, room seen, whether the event is taken)
  struct Step {
    int at;
    bool room;
    bool take;
  };
  const std::vector<Step> steps = {
      {0, true, true},    {0, true, true},
      {10, true, true},   {20, false, false},  // three within the minute
      {59, false, false}, {60, true, true},    // the two of 0 s are a minute old: room for two
      {60, true, true},   {61, false, false},
      {69, false, false}, {70, true, true},  // the one of 10 s has gone
      {71, false, false},
  };
  SlidingWindowLimit limit(3, 60s);
  const auto start = std::chrono::steady_clock::time_point{} + 1000h;
  for (const Step& step : steps) {
    const auto now = start + std::chrono::seconds(step.at);
    EXPECT_EQ(limit.has_room(now), step.room) << "at " << step.at << " s";
    if (step.take) limit.take(now);
  }
}

TEST(SlidingWindowLimit, ATakeWithoutRoomStillCounts) {
  SlidingWindowLimit limit(1, 60s);
  const auto start = std::chrono::steady_clock::time_point{};
  limit.take(start);
  limit.take(start + 30s);
  EXPECT_FALSE(limit.has_room(start + 60s));  // the one at 30 s is still in the window
  EXPECT_TRUE(limit.has_room(start + 90s));
  EXPECT_FALSE(SlidingWindowLimit(0, 60s).has_room(start));
}

}  // namespace
}  // namespace orvel
