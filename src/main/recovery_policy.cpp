#include "main/recovery_policy.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace orvel {

RetrySchedule::RetrySchedule(std::function<double()> unit_random)
    : unit_random_(std::move(unit_random)) {
  if (!unit_random_) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    unit_random_ = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
}

std::chrono::milliseconds RetrySchedule::next_pause() {
  // 2 s doubled per step; the exponent stops growing once the cap is reached anyway.
  const int doublings = std::min(step_, 10);
  const double base =
      std::min<double>(static_cast<double>(kFirstPause.count()) * std::ldexp(1.0, doublings),
                       static_cast<double>(kLongestPause.count()));
  ++step_;
  const double factor = 1.0 + kJitter * (2.0 * std::clamp(unit_random_(), 0.0, 1.0) - 1.0);
  const double pause = std::min(base * factor, static_cast<double>(kLongestPause.count()));
  return std::chrono::milliseconds(static_cast<long long>(std::llround(pause)));
}

bool CrashLoopGuard::record(Clock::time_point when) {
  ends_.push_back(when);
  while (!ends_.empty() && when - ends_.front() >= kWithin) {
    ends_.pop_front();
  }
  if (static_cast<int>(ends_.size()) >= kEnds) {
    // A loop is reported once; counting starts afresh after it.
    ends_.clear();
    return true;
  }
  return false;
}

}  // namespace orvel
