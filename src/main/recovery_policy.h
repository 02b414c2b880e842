#pragma once

#include <chrono>
#include <deque>
#include <functional>

namespace orvel {

// The pauses between automatic retries of a load that failed: about 2 s first, then twice as
// long each time up to 60 s. Each pause is stretched or shortened by up to a tenth at random,
// so that many copies that lost the server together do not all come back in the same second.
class RetrySchedule {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{2000};
  static constexpr std::chrono::milliseconds kLongestPause{60000};
  static constexpr double kJitter = 0.1;

  // `unit_random` yields numbers in [0, 1); by default a generator seeded from the system.
  explicit RetrySchedule(std::function<double()> unit_random = {});

  // The pause before the next retry; each call moves one step along.
  std::chrono::milliseconds next_pause();
  // Back to the first pause, once a load arrived.
  void reset() { step_ = 0; }
  int step() const { return step_; }

 private:
  std::function<double()> unit_random_;
  int step_ = 0;
};

// Tells a web process that keeps ending from one that ended once: three ends within a minute
// are a loop, and reloading into it again would only repeat it.
class CrashLoopGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kEnds = 3;
  static constexpr std::chrono::seconds kWithin{60};

  // Records one end; true when it is the third within the last minute.
  bool record(Clock::time_point when);

 private:
  std::deque<Clock::time_point> ends_;
};

}  // namespace orvel
