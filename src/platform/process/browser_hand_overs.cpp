/*
 * Passes addresses to a browser through a launch queue, holding back those that no user action
 * asked for. Such an address must find room in a time-windowed allowance and then a place in the
 * queue, while a user's own goes straight to the queue. One mutex covers queue, allowance and the
 * flag that limits reports.
 */
#include "platform/process/browser_hand_overs.h"

#include <cstdio>
#include <vector>

namespace orvel {

BrowserHandOvers::BrowserHandOvers(Limits limits, LaunchQueue::Starter start, Clock clock,
                                   Reporter report)
    : limits_(limits),
      queue_(limits.running, std::move(start), limits.waiting),
      clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)),
      report_(std::move(report)),
      unasked_(limits.unasked, limits.window) {}

// Reports once per run of drops: dropping_ silences later calls until an unasked address is
// accepted again. Called with mutex_ held, so a slow reporter delays other hand-overs.
void BrowserHandOvers::dropped() {
  if (dropping_) return;
  dropping_ = true;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.window).count();
  const std::string line =
      "orvel: dropping outside addresses opened without any user action (more than " +
      std::to_string(limits_.unasked) + " in " + std::to_string(seconds) + " s, or " +
      std::to_string(limits_.waiting) + " waiting for the browser)";
  if (report_) {
    report_(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

LaunchQueue::Outcome BrowserHandOvers::hand_over(const std::string& program, std::string_view url,
                                                 bool user_action) noexcept {
  try {
    const std::size_t slash = program.rfind('/');
    // By convention argv[0] is the bare program name: "/usr/bin/browser" gives "browser", and a
    // program without a slash is used whole.
    std::vector<std::string> arguments{program.substr(slash == std::string::npos ? 0 : slash + 1),
                                       std::string(url)};
    std::lock_guard lock(mutex_);
    if (user_action) {
      const LaunchQueue::Outcome outcome = queue_.submit(program, std::move(arguments), true);
      // Its place may have been an ordinary address's.
      if (outcome == LaunchQueue::Outcome::QueuedInstead) dropped();
      return outcome;
    }
    // A repeat of a waiting address is no new hand-over and uses none of the allowance.
    if (queue_.is_waiting(program, arguments)) return LaunchQueue::Outcome::AlreadyWaiting;
    const auto now = clock_();
    if (!unasked_.has_room(now)) {
      dropped();
      return LaunchQueue::Outcome::Dropped;
    }
    const LaunchQueue::Outcome outcome = queue_.submit(program, std::move(arguments));
    if (outcome == LaunchQueue::Outcome::Dropped) {
      dropped();
    } else if (outcome != LaunchQueue::Outcome::AlreadyWaiting) {
      // Charged only after the queue accepted the address, so one it turned away costs no
      // allowance.
      unasked_.take(now);
      dropping_ = false;
    }
    return outcome;
  } catch (...) {
    // Out of memory or a clock that threw: this hand-over is lost, as a failed launch is.
    return LaunchQueue::Outcome::Dropped;
  }
}

}  // namespace orvel
